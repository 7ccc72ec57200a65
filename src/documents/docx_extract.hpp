#pragma once
// The plain text of a DOCX file's body: paragraphs, line breaks, tabs and
// table cells become line feeds, blanks and tabs. A pure function over the
// bytes in memory; it touches no file.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

// The most that "word/document.xml" may hold, and the most that the cached
// text may hold.
inline constexpr std::uint64_t DOCUMENT_XML_LIMIT = 33'554'432;

[[nodiscard]] Result<std::string> extract_docx_text(std::string_view docx_bytes);

// The walk over the XML part alone (what extract_docx_text does after the
// part has been read from the archive).
[[nodiscard]] Result<std::string> extract_document_xml_text(std::string_view xml);
