#pragma once
// The plain text of a DOCX file's body: paragraphs, line breaks, tabs and
// table cells become line feeds, blanks and tabs. A pure function over the
// bytes in memory; it touches no file.
#include <string>
#include <string_view>

#include "documents/docx_extract_core.hpp"
#include "util/result.hpp"

[[nodiscard]] inline Result<std::string> extract_docx_text(std::string_view docx_bytes) {
    std::string out;
    if (!extract_docx_text_into(docx_bytes, out)) return fail(std::move(out));
    return out;
}

// The same, freeing the DOCX bytes once the XML part is read from them.
[[nodiscard]] inline Result<std::string> extract_docx_text_consuming(std::string docx_bytes) {
    std::string out;
    if (!extract_docx_text_consuming(docx_bytes, out)) return fail(std::move(out));
    return out;
}

// The walk over the XML part alone, after it has been read from the archive.
[[nodiscard]] inline Result<std::string> extract_document_xml_text(std::string_view xml) {
    std::string out;
    if (!extract_document_xml_text_into(xml, out)) return fail(std::move(out));
    return out;
}
