// Writes a small seed corpus for the DOCX fuzz target into the given folder.
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/docx_builder.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::filesystem::create_directories(argv[1]);
    using namespace fixtures;
    const std::string seeds[] = {
        build_docx(wrap_body(paragraph("T") + "<w:tbl><w:tr><w:tc>" + paragraph("a") + "</w:tc><w:tc>" +
                             paragraph("b") + "</w:tc></w:tr></w:tbl>" + paragraph("E&amp;&#x41;"))),
        build_docx(wrap_body("<w:p><w:r><w:t>x<![CDATA[y]]><!-- c --></w:t><w:tab/><w:br/></w:r></w:p>")),
        build_zip({{"word/document.xml", wrap_body(paragraph("stored")), false}}),
        wrap_body(paragraph("solo XML\r\n&lt;") + "<w:p/>"),
    };
    int index = 0;
    for (const auto& seed : seeds) {
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(index++), std::ios::binary);
        out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
    }
    return 0;
}
