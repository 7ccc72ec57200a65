/*
 * Turns a DOCX archive held in memory into plain text in two stages that share one output string.
 * The first bounds the ZIP directory on the raw bytes, then lets libzip open the archive and
 * inflates word/document.xml into a buffer with a hard cap. The second makes a single pass over
 * the XML events, with a few flags deciding which events add text. The bounds check has to run
 * before libzip sees the bytes, and the archive has to be closed before those bytes are freed.
 * Whichever stage fails, the output string ends up holding the failure text in place of any
 * partial result.
 */
#include "documents/docx_extract_core.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "documents/xml_reader.hpp"
#include "util/text.hpp"

namespace {

// Overwrites whatever was gathered so far, so a caller never sees half a document next to a false
// return.
bool failure(std::string& out, std::string text) {
    out = std::move(text);
    return false;
}

// The smallest ZIP archive is its end-of-central-directory record.
constexpr std::size_t EOCD_SIZE = 22;
// The comment length is a 16-bit field, so the record starts at most 22 + 65,535 bytes before the
// end of the archive.
constexpr std::size_t EOCD_COMMENT_MAX = 65'535;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_EOCD_SIZE = 56;

// The ZIP reader builds its whole directory in memory (a few hundred bytes an
// entry, plus every name) before a single part can be looked up. A word
// processor writes some dozens of parts, a few thousand in a document full of
// pictures: an index beyond these bounds only costs memory.
constexpr std::uint64_t ARCHIVE_ENTRY_LIMIT = 16'384;
// 8 MiB, which at the entry limit leaves an average of 512 bytes for each entry.
constexpr std::uint64_t ARCHIVE_DIRECTORY_LIMIT = 8u << 20;

// Goes from the highest byte down, so the bytes 50 4B 05 06 give 0x06054b50. It checks no bounds:
// the caller must know that at + width lies within the bytes. The unsigned cast keeps bytes from
// 0x80 up from being sign-extended.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i > 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
    return value;
}

bool signature_at(std::string_view bytes, std::size_t at, std::uint32_t signature) {
    return at + 4 <= bytes.size() && little_endian(bytes, at, 4) == signature;
}

bool exceeds_index_limits(std::uint64_t entries, std::uint64_t directory_size) {
    return entries > ARCHIVE_ENTRY_LIMIT || directory_size > ARCHIVE_DIRECTORY_LIMIT;
}

// True when an end-of-central-directory record that the ZIP reader may pick
// (every one in the archive's tail whose comment fits, and the 64-bit record
// its locator names) declares a directory beyond the limits. Checked on the
// bytes before the reader opens the archive, so such an index is never built.
bool declares_oversized_index(std::string_view zip) {
    std::size_t lowest = zip.size() > EOCD_SIZE + EOCD_COMMENT_MAX ? zip.size() - EOCD_SIZE - EOCD_COMMENT_MAX : 0;
    // The test compares before it decrements, so the body runs from size - 22 down to lowest
    // inclusive and stops properly even when lowest is 0. The start value relies on the caller
    // having refused anything shorter than 22 bytes.
    for (std::size_t at = zip.size() - EOCD_SIZE + 1; at-- > lowest;) {
        if (!signature_at(zip, at, 0x06054b50)) continue;
        if (at + EOCD_SIZE + little_endian(zip, at + 20, 2) > zip.size()) continue;
        // The entry count is stored twice, for this disk and for the whole archive; the larger one
        // is judged, so a small value in one field cannot hide a large one in the other.
        std::uint64_t entries = std::max(little_endian(zip, at + 8, 2), little_endian(zip, at + 10, 2));
        std::uint64_t directory_size = little_endian(zip, at + 12, 4);
        if (at >= ZIP64_LOCATOR_SIZE && signature_at(zip, at - ZIP64_LOCATOR_SIZE, 0x07064b50)) {
            std::uint64_t record = little_endian(zip, at - ZIP64_LOCATOR_SIZE + 8, 8);
            // Written as a subtraction because record is any 64-bit value from the file: record +
            // 56 could wrap round and pass. The size test before it keeps the subtraction itself
            // from wrapping.
            if (zip.size() >= ZIP64_EOCD_SIZE && record <= zip.size() - ZIP64_EOCD_SIZE &&
                signature_at(zip, static_cast<std::size_t>(record), 0x06064b50)) {
                std::size_t z = static_cast<std::size_t>(record);
                if (exceeds_index_limits(std::max(little_endian(zip, z + 24, 8), little_endian(zip, z + 32, 8)),
                                         little_endian(zip, z + 40, 8)))
                    return true;
                // The all-ones values of the short record only point to the 64-bit one.
                if (entries == 0xFFFF) entries = 0;
                // Left as they are, these placeholders would exceed the limits and refuse every
                // archive that uses them, although the 64-bit record has just passed. Any other
                // value in the short record is still judged below.
                if (directory_size == 0xFFFFFFFF) directory_size = 0;
            }
        }
        if (exceeds_index_limits(entries, directory_size)) return true;
    }
    return false;
}

// A reference met inside w:t: a character reference or one of the five
// predefined entities; nothing else is ever expanded.
std::optional<std::string> append_reference(std::string& text, std::string_view reference) {
    // Answers the failure text, or nothing once the character is appended. For "#x41" the base is
    // 16 and the digits give 4, then 4 * 16 + 1 = 65, so "A" is added.
    if (reference.starts_with('#')) {
        std::string_view digits = reference.substr(1);
        int base = 10;
        if (digits.starts_with('x')) {
            base = 16;
            digits.remove_prefix(1);
        }
        if (digits.empty()) return (fmt::format("Riferimento XML: riferimento di carattere vuoto '&{};'", reference));
        std::uint32_t value = 0;
        for (char c : digits) {
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0)
                return (fmt::format("Riferimento XML: cifra non valida nel riferimento '&{};'", reference));
            value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
            // Checked after each digit, so value is at most 0x10FFFF before the next
            // multiplication and cannot overflow 32 bits however many digits follow.
            if (value > 0x10FFFF)
                return (fmt::format("Riferimento XML: carattere fuori intervallo '&{};'", reference));
        }
        // NUL and the surrogate halves are not characters that XML allows, and a surrogate has no
        // valid UTF-8 form.
        if (value == 0 || (value >= 0xD800 && value <= 0xDFFF))
            return (fmt::format("Riferimento XML: carattere non consentito '&{};'", reference));
        append_utf8(text, value);
        return std::nullopt;
    }
    if (reference == "lt") text += '<';
    else if (reference == "gt") text += '>';
    else if (reference == "amp") text += '&';
    else if (reference == "apos") text += '\'';
    else if (reference == "quot") text += '"';
    else return (fmt::format("Entita' XML non supportata: {}", reference));
    return std::nullopt;
}

// Discarding closes the archive without trying to write anything back, which suits one opened
// read-only.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Reads the XML part into `xml`; answers the failure text, or nothing.
std::optional<std::string> read_document_xml(std::string_view docx, std::string& xml) {
    if (docx.size() < EOCD_SIZE)
        return (fmt::format("Archivio DOCX non valido: {} byte sono troppo pochi per un archivio ZIP", docx.size()));
    if (declares_oversized_index(docx)) return ("Indice dell'archivio DOCX troppo grande");
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves ownership of the buffer with the caller: libzip reads straight from docx, which
    // must outlive the archive.
    zip_source_t* source = zip_source_buffer_create(docx.data(), docx.size(), 0, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return (fmt::format("Archivio DOCX non valido: {}", text));
    }
    zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!opened) {
        // The message is copied before zip_error_fini, which may release it. A failed open also
        // leaves the source with the caller, whereas a successful one hands it to the archive;
        // hence the free on this path only.
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        return (fmt::format("Archivio DOCX non valido: {}", text));
    }
    zip_error_fini(&error);
    std::unique_ptr<zip_t, ZipCloser> archive(opened);

    zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", ZIP_FL_ENC_RAW);
    if (index < 0) return ("DOCX privo di word/document.xml");
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0)
        return ("DOCX privo di word/document.xml");
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        return ("DOCX privo di word/document.xml");
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > DOCUMENT_XML_LIMIT) return ("Documento XML troppo grande");
    // Declared after the archive, so it is closed first.
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry) return ("DOCX privo di word/document.xml");

    // The read is capped one byte above the limit, so a part whose header
    // understates its size cannot make it grow without bound.
    std::uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    // The spare byte lets an honest size finish without growing: with 1,000 declared, the buffer
    // has 1,001, and the read after byte 1,000 still has room to report the end.
    xml.resize(static_cast<std::size_t>(std::min<std::uint64_t>(declared, DOCUMENT_XML_LIMIT) + 1));
    std::size_t filled = 0;
    for (;;) {
        if (filled == xml.size()) {
            if (filled > DOCUMENT_XML_LIMIT) break;
            // With no declared size the buffer goes 1, 4,098, 12,292 and so on, up to the limit
            // plus one. Once that last byte is filled the loop stops and the part is refused
            // below.
            xml.resize(static_cast<std::size_t>(std::min<std::uint64_t>(xml.size() * 2 + 4096, DOCUMENT_XML_LIMIT + 1)));
        }
        zip_int64_t got = zip_fread(entry.get(), xml.data() + filled, xml.size() - filled);
        if (got < 0) return (fmt::format("Lettura XML fallita: {}", zip_file_strerror(entry.get())));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > DOCUMENT_XML_LIMIT) return ("Documento XML troppo grande");
    xml.resize(filled);
    return std::nullopt;
}

}  // namespace

bool extract_document_xml_text_into(std::string_view xml, std::string& text) {
    text.clear();
    // The text is never longer than the XML: reserving that much up front
    // spares the copies of a growing string (pages not written cost nothing).
    text.reserve(xml.size());
    // body_seen stays set once the body opens while in_body follows its tags, so the end of input
    // can tell a complete body from one that is missing or never closed.
    bool in_body = false;
    bool body_seen = false;
    bool in_text = false;
    bool in_cell = false;
    XmlReader reader(xml);
    for (;;) {
        XmlReader::Event event = reader.next();
        switch (event.type) {
        case XmlReader::Type::Start:
            if (event.name == "w:body") {
                in_body = true;
                body_seen = true;
            } else if (in_body) {
                if (event.name == "w:t") in_text = true;
                else if (event.name == "w:tc") in_cell = true;
                else if (event.name == "w:tab") text += '\t';
                else if (event.name == "w:br" || event.name == "w:cr") text += '\n';
            }
            break;
        // A self-closed w:t or w:tc must not set its flag, as it holds no content for the flag to
        // cover. A self-closed w:p adds no line feed.
        case XmlReader::Type::Empty:
            if (in_body) {
                if (event.name == "w:tab") text += '\t';
                else if (event.name == "w:br" || event.name == "w:cr") text += '\n';
            }
            break;
        case XmlReader::Type::End:
            if (event.name == "w:t") {
                in_text = false;
            } else if (event.name == "w:body") {
                in_body = false;
            } else if (in_body) {
                if (event.name == "w:p") {
                    // Paragraphs within a cell are joined by blanks, so that a table row stays on
                    // one line.
                    text += in_cell ? ' ' : '\n';
                } else if (event.name == "w:tc") {
                    // Drops only the blank left by the cell's last paragraph: paragraphs "A" and
                    // "B" give "A B ", then "A B" and a tab.
                    if (!text.empty() && text.back() == ' ') text.pop_back();
                    text += '\t';
                    in_cell = false;
                } else if (event.name == "w:tr") {
                    // Removes one tab only, so a row of "A" and an empty cell keeps the tab
                    // between them and the columns still count correctly.
                    if (!text.empty() && text.back() == '\t') text.pop_back();
                    text += '\n';
                }
            }
            break;
        case XmlReader::Type::Text:
            // Text outside w:t, such as the indentation between tags, is dropped.
            if (in_text) text.append(event.text);
            break;
        case XmlReader::Type::Reference:
            if (in_text) {
                if (auto failed = append_reference(text, event.text)) return failure(text, std::move(*failed));
            }
            break;
        case XmlReader::Type::DocType: return failure(text, "DTD non consentito nei DOCX");
        case XmlReader::Type::Error: return failure(text, fmt::format("Errore XML: {}", event.text));
        case XmlReader::Type::Eof: {
            if (!body_seen || in_body) return failure(text, "Corpo del documento mancante o incompleto");
            while (!text.empty() && text.back() == '\n') text.pop_back();
            // The trimming serves this test alone; leading blanks and tabs stay in the result.
            if (trim_unicode_space(text).empty()) return failure(text, "Nessun testo estraibile dal DOCX");
            return true;
        }
        case XmlReader::Type::CData:
        case XmlReader::Type::Comment:
        case XmlReader::Type::Declaration:
        case XmlReader::Type::Pi: break;
        }
    }
}

bool extract_docx_text_into(std::string_view docx_bytes, std::string& out) {
    std::string xml;
    if (auto failed = read_document_xml(docx_bytes, xml)) return failure(out, std::move(*failed));
    return extract_document_xml_text_into(xml, out);
}

bool extract_docx_text_consuming(std::string& docx_bytes, std::string& out) {
    std::string xml;
    auto failed = read_document_xml(docx_bytes, xml);
    // Swapping with an empty string gives the memory back, which clear() need not do. It happens
    // on failure too, and is possible here because the archive reading from these bytes was closed
    // when read_document_xml returned.
    std::string().swap(docx_bytes);
    if (failed) return failure(out, std::move(*failed));
    return extract_document_xml_text_into(xml, out);
}
