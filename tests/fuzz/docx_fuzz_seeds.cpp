// Writes a small seed corpus for the DOCX fuzz target into the given folder,
// and, into the second folder when one is given, archives with large
// directories (thousands of entries, 64-bit end records) for a run with
// long inputs.
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/docx_builder.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    std::filesystem::create_directories(argv[1]);
    using namespace fixtures;
    const std::string small_xml = wrap_body(paragraph("indice"));
    const std::string seeds[] = {
        build_docx(wrap_body(paragraph("T") + "<w:tbl><w:tr><w:tc>" + paragraph("a") + "</w:tc><w:tc>" +
                             paragraph("b") + "</w:tc></w:tr></w:tbl>" + paragraph("E&amp;&#x41;"))),
        build_docx(wrap_body("<w:p><w:r><w:t>x<![CDATA[y]]><!-- c --></w:t><w:tab/><w:br/></w:r></w:p>")),
        build_zip({{"word/document.xml", wrap_body(paragraph("stored")), false}}),
        wrap_body(paragraph("solo XML\r\n&lt;") + "<w:p/>"),
        // Directories: a couple of hundred entries, and the 64-bit end
        // records around a small one.
        wide_zip(200, small_xml),
        wide_zip(3, small_xml, true),
    };
    int index = 0;
    for (const auto& seed : seeds) {
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(index++), std::ios::binary);
        out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
    }
    if (argc == 3) {
        std::filesystem::create_directories(argv[2]);
        const std::string wide[] = {
            wide_zip(16'384, small_xml),
            wide_zip(16'385, small_xml),
            wide_zip(70'000, small_xml),
            wide_zip(5'000, small_xml, true),
        };
        index = 0;
        for (const auto& seed : wide) {
            std::ofstream out(std::string(argv[2]) + "/wide-" + std::to_string(index++), std::ios::binary);
            out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
        }
    }
    return 0;
}
