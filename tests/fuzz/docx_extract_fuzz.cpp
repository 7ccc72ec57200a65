// libFuzzer target: the DOCX extraction must answer a text or a failure
// text for any bytes, without crashing, hanging or reading out of bounds.
// The same bytes also go to the XML walk alone, which reaches the pull
// reader without first having to form a valid ZIP archive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "documents/docx_extract_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string out;
    std::string docx(bytes);  // the import's own path, which frees the archive early
    extract_docx_text_consuming(docx, out);
    extract_document_xml_text_into(bytes, out);
    return 0;
}
