/*
 * A forward-only scanner that hands out one XML event per call to next(). The byte at m_at picks
 * the reading method, which finds the end of its construct, has validate_to check the bytes up to
 * there, and then moves m_at past it. Names and references are views into the input, so the input
 * must outlive the events. Start tags push the offset of their name on m_open, and end tags are
 * compared with the top of that stack. Errors, the end of input and a DOCTYPE set m_done, after
 * which next() repeats m_last.
 */
#include "documents/xml_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace {

// XML's four white space characters; unlike std::isspace, the test does not depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a prefix must hold besides well-formed UTF-8.
enum class Chars { Any, Xml };

// XML 1.0 allows no C0 control character other than tab, line feed and
// carriage return, and neither U+FFFE nor U+FFFF.
bool is_xml_control(unsigned char byte) { return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r'; }

// Returns the offset of the first byte of the sequence that was refused, or `size` when all bytes
// pass. A sequence cut off by the end of the data is refused at its lead byte.
std::size_t utf8_prefix(const unsigned char* data, std::size_t size, Chars chars = Chars::Any) {
    constexpr std::uint64_t HIGH = 0x8080808080808080ull;
    constexpr std::uint64_t SPACE = 0x2020202020202020ull;
    std::size_t i = 0;
    while (i < size) {
        // ASCII fast path, eight bytes at a time; for XML it also stops at a
        // byte below 0x20, which the slow path then judges.
        while (i + 8 <= size) {
            std::uint64_t chunk;
            std::memcpy(&chunk, data + i, 8);
            if (chunk & HIGH) break;
            // Subtracting 0x20 from a byte below 0x20 sets its high bit: 0x0A gives 0xEA. A borrow
            // can also flag the byte above it, but that needs a low byte to start with, so the
            // yes-or-no answer stays right. Tab and line feed stop the fast path too; the slow
            // path accepts them and the fast path resumes at the next byte.
            if (chars == Chars::Xml && ((chunk - SPACE) & ~chunk & HIGH)) break;
            i += 8;
        }
        if (i >= size) break;
        unsigned char lead = data[i];
        if (lead < 0x80) {
            if (chars == Chars::Xml && is_xml_control(lead)) return i;
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t value;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return i;
        }
        if (i + length > size) return i;
        for (std::size_t k = 1; k < length; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return i;
            value = (value << 6) | (data[i + k] & 0x3F);
        }
        static constexpr std::uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
        // The minimum for the length refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0
        // 80 decodes to 0xD800, a surrogate, which UTF-8 does not allow either.
        if (value < MIN[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return i;
        if (chars == Chars::Xml && (value == 0xFFFE || value == 0xFFFF)) return i;
        i += length;
    }
    return size;
}

}  // namespace

// Runs in Any mode, so control characters pass here although the reader itself refuses them.
std::size_t utf8_valid_prefix(std::string_view bytes) {
    return utf8_prefix(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

XmlReader::XmlReader(std::string_view input) : m_in(input) {
    // Open elements are kept as 32-bit offsets; the parts read here are capped
    // far below that, and anything larger is refused outright.
    if (m_in.size() > UINT32_MAX) {
        // With the position at the end and the error stored, next() reports the refusal without
        // looking at any byte.
        m_at = m_in.size();
        error("documento XML troppo grande per il lettore");
        m_done = true;
        return;
    }
    // A byte order mark at the very start is not content.
    if (m_in.starts_with("\xEF\xBB\xBF")) m_at = m_valid_to = 3;
}

// The event's text is a view of m_error, a member, so it stays readable for as long as the reader
// repeats the event.
XmlReader::Event XmlReader::error(std::string message) {
    m_error = std::move(message);
    m_done = true;
    m_last = Event{Type::Error, {}, m_error};
    return m_last;
}

// Checks that everything read so far, up to `end`, is UTF-8.
bool XmlReader::validate_to(std::size_t end) {
    // Checking resumes where the last successful check ended, so accepted bytes are not read
    // twice. Callers pass an end that lies next to an ASCII delimiter or at the end of input, so
    // no multi-byte character is split between two checks.
    if (end <= m_valid_to) return true;
    auto data = reinterpret_cast<const unsigned char*>(m_in.data());
    std::size_t good = utf8_prefix(data + m_valid_to, end - m_valid_to, Chars::Xml);
    if (good != end - m_valid_to) {
        std::size_t at = m_valid_to + good;
        // Well-formed UTF-8 that XML does not allow: name the character.
        std::size_t one = utf8_prefix(data + at, std::min<std::size_t>(end - at, 4), Chars::Any);
        if (one > 0 || is_xml_control(data[at])) {
            std::uint32_t value = data[at];
            // Above ASCII, the characters that only the XML mode refuses are EF BF BE and EF BF
            // BF, so the third byte tells them apart. It can be read because `one` > 0 means the
            // whole sequence is there.
            if (value >= 0x80) value = data[at + 2] == 0xBE ? 0xFFFE : 0xFFFF;
            error(fmt::format("carattere U+{:04X} non consentito alla posizione {}", value, at));
        } else {
            error(fmt::format("sequenza UTF-8 non valida alla posizione {}", at));
        }
        return false;
    }
    m_valid_to = end;
    return true;
}

// Until the reader is done, a successful call consumes at least one byte, so a loop that stops at
// Eof, Error or DocType ends.
XmlReader::Event XmlReader::next() {
    if (m_done) return m_last;
    if (m_at >= m_in.size()) {
        m_done = true;
        m_last = Event{Type::Eof, {}, {}};
        return m_last;
    }
    Event event;
    char c = m_in[m_at];
    if (c == '<') {
        event = read_markup();
    } else if (c == '&') {
        event = read_reference();
    } else {
        event = read_text();
    }
    return event;
}

XmlReader::Event XmlReader::read_text() {
    std::size_t start = m_at;
    // The text runs to the next markup or reference.
    if (!m_next_lt_known || m_next_lt < start) {
        const void* lt = std::memchr(m_in.data() + start, '<', m_in.size() - start);
        m_next_lt = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - m_in.data()) : m_in.size();
        m_next_lt_known = true;
    }
    // In "a&b;c&d;e<" the first text finds '<' at 9, and the pieces at 4 and 8 reuse it. The
    // stored offset stays right because a reference cannot contain '<'.
    std::size_t end = m_next_lt;
    if (const void* amp = std::memchr(m_in.data() + start, '&', end - start))
        end = static_cast<std::size_t>(static_cast<const char*>(amp) - m_in.data());
    bool has_cr = std::memchr(m_in.data() + start, '\r', end - start) != nullptr;
    if (!validate_to(end)) return m_last;
    m_at = end;
    std::string_view raw = m_in.substr(start, end - start);
    // Without a CR the event points straight into the input. Otherwise it points into m_buffer,
    // which the next text holding a CR overwrites, so a caller that keeps such text must copy it.
    if (!has_cr) return Event{Type::Text, {}, raw};
    m_buffer.clear();
    m_buffer.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            m_buffer += '\n';
            // "a\r\nb\rc" becomes "a\nb\nc". Text is cut at '<', '&' or the end of input, so a CR
            // LF pair is not split between two events.
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            m_buffer += raw[i];
        }
    }
    return Event{Type::Text, {}, m_buffer};
}

XmlReader::Event XmlReader::read_reference() {
    std::size_t start = m_at + 1;
    std::size_t end = start;
    while (end < m_in.size() && m_in[end] != ';') {
        char c = m_in[end];
        // Stopping here keeps a stray '&' from swallowing text up to some distant ';'. "&;" is
        // refused below as empty.
        if (c == '<' || c == '&' || is_space(c)) break;
        ++end;
    }
    if (end >= m_in.size() || m_in[end] != ';' || end == start)
        return error(fmt::format("carattere '&' non seguito da un riferimento alla posizione {}", m_at));
    if (!validate_to(end + 1)) return m_last;
    m_at = end + 1;
    return Event{Type::Reference, {}, m_in.substr(start, end - start)};
}

XmlReader::Event XmlReader::read_markup() {
    std::string_view rest = m_in.substr(m_at);
    if (rest.starts_with("<!--")) {
        // The search starts after the opening four characters, so the dashes of "<!-->" do not
        // also count as the close.
        std::size_t close = m_in.find("-->", m_at + 4);
        if (close == std::string_view::npos) return error(fmt::format("commento non chiuso alla posizione {}", m_at));
        std::string_view body = m_in.substr(m_at + 4, close - (m_at + 4));
        if (body.find("--") != std::string_view::npos)
            return error(fmt::format("'--' dentro un commento alla posizione {}", m_at));
        if (!validate_to(close + 3)) return m_last;
        m_at = close + 3;
        return Event{Type::Comment, {}, {}};
    }
    if (rest.starts_with("<![CDATA[")) {
        std::size_t close = m_in.find("]]>", m_at + 9);
        if (close == std::string_view::npos) return error(fmt::format("sezione CDATA non chiusa alla posizione {}", m_at));
        if (!validate_to(close + 3)) return m_last;
        m_at = close + 3;
        // The content is checked but not handed over; the event tells the caller just that a
        // section stood here.
        return Event{Type::CData, {}, {}};
    }
    if (rest.starts_with("<!DOCTYPE")) {
        // Nothing of the declaration is read: the caller refuses it.
        m_done = true;
        m_last = Event{Type::DocType, {}, {}};
        return m_last;
    }
    if (rest.starts_with("<!")) return error(fmt::format("dichiarazione non riconosciuta alla posizione {}", m_at));
    if (rest.starts_with("<?")) {
        std::size_t close = m_in.find("?>", m_at + 2);
        if (close == std::string_view::npos)
            return error(fmt::format("istruzione di elaborazione non chiusa alla posizione {}", m_at));
        std::string_view body = m_in.substr(m_at + 2, close - (m_at + 2));
        std::size_t name_end = 0;
        while (name_end < body.size() && !is_space(body[name_end])) ++name_end;
        std::string_view target = body.substr(0, name_end);
        if (target.empty()) return error(fmt::format("istruzione di elaborazione senza nome alla posizione {}", m_at));
        if (!validate_to(close + 2)) return m_last;
        m_at = close + 2;
        // The whole target is compared, so "<?xml-stylesheet ...?>" is a Pi, not a Declaration.
        return Event{target == "xml" ? Type::Declaration : Type::Pi, {}, {}};
    }
    if (rest.starts_with("</")) return read_end_tag();
    return read_tag();
}

XmlReader::Event XmlReader::read_end_tag() {
    std::size_t start = m_at + 2;
    std::size_t end = start;
    while (end < m_in.size() && m_in[end] != '>' && !is_space(m_in[end])) ++end;
    std::string_view name = m_in.substr(start, end - start);
    while (end < m_in.size() && is_space(m_in[end])) ++end;
    if (end >= m_in.size() || m_in[end] != '>')
        return error(fmt::format("tag di chiusura non valido alla posizione {}", m_at));
    if (name.empty()) return error(fmt::format("tag di chiusura senza nome alla posizione {}", m_at));
    // Checked before the name is compared, so the messages below quote valid UTF-8. The opening
    // name was checked when its start tag was read.
    if (!validate_to(end + 1)) return m_last;
    if (m_open.empty())
        return error(fmt::format("tag di chiusura '{}' senza apertura alla posizione {}", name, m_at));
    // The opening name is read again from the input at its stored offset, which is why the stack
    // needs no strings.
    if (std::string_view open = name_at(m_open.back()); open != name)
        return error(fmt::format("tag di chiusura '{}' non corrispondente a '{}' alla posizione {}", name, open,
                                 m_at));
    m_open.pop_back();
    m_at = end + 1;
    return Event{Type::End, name, {}};
}

// Used both when a tag opens and when it is matched, so the two readings of one offset agree.
std::string_view XmlReader::name_at(std::size_t start) const {
    std::size_t end = start;
    while (end < m_in.size() && m_in[end] != '>' && m_in[end] != '/' && !is_space(m_in[end]) && m_in[end] != '<' &&
           m_in[end] != '=' && m_in[end] != '"' && m_in[end] != '\'')
        ++end;
    return m_in.substr(start, end - start);
}

XmlReader::Event XmlReader::read_tag() {
    std::size_t start = m_at + 1;
    std::string_view name = name_at(start);
    std::size_t end = start + name.size();
    if (name.empty()) return error(fmt::format("tag senza nome alla posizione {}", m_at));
    // Attributes: skipped, but quoted values may hold '>' and '/'.
    char quote = 0;
    std::size_t at = end;
    for (; at < m_in.size(); ++at) {
        char c = m_in[at];
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '<') return error(fmt::format("'<' nel valore di un attributo alla posizione {}", at));
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>' || c == '<') {
            break;
        }
    }
    if (at >= m_in.size() || m_in[at] != '>') return error(fmt::format("tag non chiuso alla posizione {}", m_at));
    // In "<a/>" the name ends at offset 2, where the slash stands, and '>' is at 3, so the tag is
    // empty. A slash at the end of a quoted value does not count, because the quote stands between
    // it and '>'.
    bool empty = m_in[at - 1] == '/' && at - 1 >= end;
    if (!validate_to(at + 1)) return m_last;
    m_at = at + 1;
    // An empty element is not pushed, since no End event follows it.
    if (empty) return Event{Type::Empty, name, {}};
    // The cast loses nothing: the constructor refuses input longer than UINT32_MAX.
    m_open.push_back(static_cast<std::uint32_t>(start));
    return Event{Type::Start, name, {}};
}
