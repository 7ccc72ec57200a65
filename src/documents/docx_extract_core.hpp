#pragma once
// The DOCX extraction itself, kept free of std::expected so that the fuzzing
// build (clang 14 over libstdc++ 12, which cannot compile <expected>) builds
// exactly the code that the program runs. Use extract_docx_text
// (docx_extract.hpp) everywhere else.
#include <cstdint>
#include <string>
#include <string_view>

// The most that "word/document.xml" may hold, and the most that the cached
// text may hold.
inline constexpr std::uint64_t DOCUMENT_XML_LIMIT = 33'554'432;

// True with the text in `out`, or false with the failure text in `out`.
bool extract_docx_text_into(std::string_view docx_bytes, std::string& out);
// The same, but the DOCX bytes are freed as soon as the XML part has been
// read from them, so the archive and the text are never held together.
bool extract_docx_text_consuming(std::string& docx_bytes, std::string& out);
bool extract_document_xml_text_into(std::string_view xml, std::string& out);
