#pragma once
// A narrow XML pull reader over UTF-8 bytes in memory, for the one part of a
// DOCX that the program reads. It never expands an entity: references arrive
// as events of their own, and a document type declaration is reported the
// moment "<!DOCTYPE" is seen, before anything inside it is read.
//
// What it checks: UTF-8 (as it goes, in document order) holding only the
// characters XML 1.0 allows (no C0 control other than tab, line feed and
// carriage return, no U+FFFE or U+FFFF), end tags against
// their start tags, "--" inside comments, an "&" that does not begin a
// reference, and the basic shape of tags. Names are the qualified names as
// written; namespaces are not resolved. Text is not trimmed; CR LF and a
// lone CR in text become LF. Elements still open at the end of input are
// not an error: the caller decides what an unfinished document means.
#include <cstddef>
#include <string>
#include <cstdint>
#include <string_view>
#include <vector>

// Length of the longest prefix of the bytes that is well-formed UTF-8 (an
// ASCII fast path makes it cheap on large texts).
std::size_t utf8_valid_prefix(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

class XmlReader {
public:
    enum class Type {
        Start,        // <name ...>
        End,          // </name>
        Empty,        // <name .../>
        Text,         // character data (line ends normalised)
        CData,        // <![CDATA[...]]>
        Comment,      // <!--...-->
        Declaration,  // <?xml ...?>
        Pi,           // <?target ...?>
        DocType,      // <!DOCTYPE
        Reference,    // &name; or &#...; : `text` holds what stands between & and ;
        Eof,
        Error,        // `text` holds the description
    };

    struct Event {
        Type type = Type::Eof;
        std::string_view name;  // Start, End, Empty
        std::string_view text;  // Text, Reference, Error
    };

    explicit XmlReader(std::string_view input);

    // The next event. After Eof or Error, the same event again.
    Event next();

    // Byte offset of the reader in the input (for error texts).
    std::size_t position() const { return m_at; }

private:
    Event error(std::string message);
    bool validate_to(std::size_t end);
    Event read_markup();
    Event read_text();
    Event read_reference();
    Event read_tag();
    Event read_end_tag();
    std::string_view name_at(std::size_t start) const;

    std::string_view m_in;
    std::size_t m_at = 0;
    std::size_t m_valid_to = 0;  // bytes before this offset are known to be UTF-8
    // Open elements by the offset of their name: four bytes a level, so deep
    // nesting in a small archive cannot blow up memory.
    std::vector<std::uint32_t> m_open;
    // The next '<' at or after the text being read, so long runs of text cut
    // by references are scanned once, not once per piece.
    std::size_t m_next_lt = 0;
    bool m_next_lt_known = false;
    std::string m_buffer;        // normalised text, when a CR was in it
    std::string m_error;
    bool m_done = false;
    Event m_last;
};
