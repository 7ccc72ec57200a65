/*
 * Parses JSON bytes into one value per field of a caller's field list, and writes JSON text. A
 * read makes one Reader for the call; its methods share a cursor that only moves forward, each
 * starting at the byte it is to read and leaving the cursor just past what it consumed. The first
 * fault ends the read: its text, with line and column, passes up unchanged through the callers.
 * Whole documents are written by nlohmann's dump, with its exceptions turned into failures, while
 * single strings can be appended without building a document.
 */
#include "util/json_record.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace json_record {
namespace {

// Bounds the recursion between read_any and read_container, and with it the stack used. The record
// itself is level 1, so field values start at 2, and a container that would open at level 129 is
// refused.
constexpr int MAX_DEPTH = 128;

// What a value looked like, for the invalid-type texts.
struct Seen {
    // Negative is apart from Integer because a number below zero is reported as an invalid value,
    // not an invalid type. The minus sign alone decides, so "-0" is Negative too.
    enum class Kind { Null, Bool, Integer, Negative, Float, String, Array, Object } kind;
    std::string text;  // the literal, the string or the number as written
};

std::string describe(const Seen& seen) {
    switch (seen.kind) {
    case Seen::Kind::Null: return "null";
    case Seen::Kind::Bool: return fmt::format("boolean `{}`", seen.text);
    case Seen::Kind::Integer:
    case Seen::Kind::Negative: return fmt::format("integer `{}`", seen.text);
    case Seen::Kind::Float: return fmt::format("floating point `{}`", seen.text);
    case Seen::Kind::String: return fmt::format("string \"{}\"", seen.text);
    case Seen::Kind::Array: return "sequence";
    case Seen::Kind::Object: return "map";
    }
    return "value";
}

class Reader {
public:
    Reader(std::string_view bytes, std::string_view struct_name, std::span<const FieldSpec> fields)
        : m_in(bytes), m_struct(struct_name), m_fields(fields) {}

    Result<std::vector<FieldValue>> run() {
        skip_space();
        // peek() below needs a byte to look at, so empty or blank input has to be turned away
        // first.
        if (at_end()) return error("EOF while parsing a value");
        std::vector<FieldValue> values;
        Status parsed = peek() == '{' ? read_object(values) : peek() == '[' ? read_array(values) : refuse_top();
        if (!parsed) return fail(parsed.error());
        skip_space();
        if (!at_end()) return error("trailing characters");
        return values;
    }

private:
    bool at_end() const { return m_at >= m_in.size(); }
    // Does no bounds check: callers must rule out at_end() first.
    char peek() const { return m_in[m_at]; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++m_at;
    }

    // The fault's position: line and column (1-based) of the byte at `at`.
    std::unexpected<std::string> error_at(std::string_view what, std::size_t at) const {
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i < at && i < m_in.size(); ++i) {
            if (m_in[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        if (at < m_in.size()) ++column;
        return fail(fmt::format("{} at line {} column {}", what, line, column));
    }
    std::unexpected<std::string> error(std::string_view what) const { return error_at(what, m_at); }

    // Never succeeds. The value is read to its end first, so a syntax fault inside it is reported
    // in preference to the wrong type, and the type error then points back to where the value
    // began.
    Status refuse_top() {
        std::size_t start = m_at;
        auto seen = read_any(1);
        if (!seen) return fail(seen.error());
        return error_at(fmt::format("invalid type: {}, expected {}", describe(*seen), m_struct), start);
    }

    // Keys may come in any order: each value is parked in the slot of its field, and check_missing
    // later moves them out in the order of the field list.
    Status read_object(std::vector<FieldValue>& out) {
        ++m_at;  // '{'
        std::vector<std::optional<FieldValue>> slots(m_fields.size());
        skip_space();
        if (!at_end() && peek() == '}') {
            ++m_at;
            return check_missing(slots, out);
        }
        for (;;) {
            skip_space();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() != '"') return error("key must be a string");
            auto key = read_string();
            if (!key) return fail(key.error());
            skip_space();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() != ':') return error("expected `:`");
            ++m_at;
            skip_space();
            std::size_t index = field_index(*key);
            // An unknown key is tolerated, but its value must still be well-formed JSON; it is
            // read to move the cursor past it and then dropped.
            if (index == m_fields.size()) {
                auto skipped = read_any(2);
                if (!skipped) return fail(skipped.error());
            } else {
                // Tested before the value is read, so the position given is the start of the
                // second value.
                if (slots[index]) return error(fmt::format("duplicate field `{}`", m_fields[index].name));
                auto value = read_field(m_fields[index]);
                if (!value) return fail(value.error());
                slots[index] = std::move(*value);
            }
            skip_space();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() == ',') {
                ++m_at;
                skip_space();
                // Without this test the loop would go round and report the brace as a key that is
                // not a string.
                if (!at_end() && peek() == '}') return error("trailing comma");
                continue;
            }
            if (peek() == '}') {
                ++m_at;
                return check_missing(slots, out);
            }
            return error("expected `,` or `}`");
        }
    }

    // Every slot is checked before any is moved, so `out` stays untouched on failure and the
    // dereference below always finds a value. With several fields absent, the first in list order
    // is named.
    Status check_missing(std::vector<std::optional<FieldValue>>& slots, std::vector<FieldValue>& out) {
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (!slots[i]) return error(fmt::format("missing field `{}`", m_fields[i].name));
        for (auto& slot : slots) out.push_back(std::move(*slot));
        return {};
    }

    // The positional form of a record: values carry no names and are matched to the fields by
    // their place, so every field must be present and in list order.
    Status read_array(std::vector<FieldValue>& out) {
        ++m_at;  // '['
        std::size_t count = 0;
        skip_space();
        if (!at_end() && peek() == ']') {
            ++m_at;
            return count_error(0);
        }
        for (;;) {
            skip_space();
            if (at_end()) return error("EOF while parsing a list");
            // The list is full and a comma promised more. The extra element is not read, so with
            // three fields a list of five is reported as length 4.
            if (count == m_fields.size()) return count_error(count + 1);
            auto value = read_field(m_fields[count]);
            if (!value) return fail(value.error());
            out.push_back(std::move(*value));
            ++count;
            skip_space();
            if (at_end()) return error("EOF while parsing a list");
            if (peek() == ',') {
                ++m_at;
                skip_space();
                if (!at_end() && peek() == ']') return error("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++m_at;
                if (count != m_fields.size()) return count_error(count);
                return {};
            }
            return error("expected `,` or `]`");
        }
    }

    Status count_error(std::size_t count) {
        return error(fmt::format("invalid length {}, expected {} with {} elements", count, m_struct, m_fields.size()));
    }

    // Answers the number of fields, one past the last index, when no name matches; read_object
    // tests for that before it indexes.
    std::size_t field_index(std::string_view key) const {
        for (std::size_t i = 0; i < m_fields.size(); ++i)
            if (m_fields[i].name == key) return i;
        return m_fields.size();
    }

    // Expects the cursor on the value's first byte, white space already skipped. A value of the
    // wrong type is still read whole, so the message can quote it and a syntax fault comes first.
    Result<FieldValue> read_field(const FieldSpec& field) {
        std::size_t start = m_at;
        if (at_end()) return error("EOF while parsing a value");
        if (field.type == FieldType::String) {
            if (peek() == '"') {
                auto text = read_string();
                if (!text) return fail(text.error());
                return FieldValue(std::move(*text));
            }
            auto seen = read_any(2);
            if (!seen) return fail(seen.error());
            return error_at(fmt::format("invalid type: {}, expected a string", describe(*seen)), start);
        }
        std::string_view expected = field.type == FieldType::U32 ? "u32" : "u64";
        auto seen = read_any(2);
        if (!seen) return fail(seen.error());
        if (seen->kind == Seen::Kind::Negative)
            return error_at(fmt::format("invalid value: {}, expected {}", describe(*seen), expected), start);
        if (seen->kind != Seen::Kind::Integer)
            return error_at(fmt::format("invalid type: {}, expected {}", describe(*seen), expected), start);
        // The text holds only digits here, so from_chars can fail only by overflow.
        // 18446744073709551616 is too big for either type; 4294967296 converts but exceeds a u32.
        // Both types are handed on as a 64-bit number.
        std::uint64_t number = 0;
        auto [end, code] = std::from_chars(seen->text.data(), seen->text.data() + seen->text.size(), number);
        bool too_big = code != std::errc() || (field.type == FieldType::U32 && number > 0xFFFFFFFFull);
        if (too_big) return error_at(fmt::format("invalid value: {}, expected {}", describe(*seen), expected), start);
        return FieldValue(number);
    }

    // Reads any JSON value at the given nesting depth (1 = the top value).
    Result<Seen> read_any(int depth) {
        if (at_end()) return error("EOF while parsing a value");
        char c = peek();
        if (c == '{' || c == '[') {
            if (depth > MAX_DEPTH) return error("recursion limit exceeded");
            return read_container(depth);
        }
        if (c == '"') {
            auto text = read_string();
            if (!text) return fail(text.error());
            return Seen{Seen::Kind::String, std::move(*text)};
        }
        if (c == '-' || (c >= '0' && c <= '9')) return read_number();
        // Only the word's own length is compared, so "nullx" reads as null and the caller then
        // trips over the "x". Near the end of input substr comes up short and simply does not
        // match.
        for (auto [word, kind] : {std::pair<std::string_view, Seen::Kind>{"null", Seen::Kind::Null},
                                  {"true", Seen::Kind::Bool},
                                  {"false", Seen::Kind::Bool}}) {
            if (m_in.substr(m_at, word.size()) == word) {
                m_at += word.size();
                return Seen{kind, std::string(word)};
            }
        }
        return error("expected value");
    }

    // Checks the syntax of a nested object or list and answers only its kind; the contents are
    // dropped, and repeated keys are not looked for.
    Result<Seen> read_container(int depth) {
        char close = peek() == '{' ? '}' : ']';
        bool object = close == '}';
        ++m_at;
        skip_space();
        if (!at_end() && peek() == close) {
            ++m_at;
            return Seen{object ? Seen::Kind::Object : Seen::Kind::Array, {}};
        }
        for (;;) {
            skip_space();
            if (object) {
                if (at_end()) return error("EOF while parsing an object");
                if (peek() != '"') return error("key must be a string");
                auto key = read_string();
                if (!key) return fail(key.error());
                skip_space();
                if (at_end() || peek() != ':') return error("expected `:`");
                ++m_at;
                skip_space();
            }
            auto value = read_any(depth + 1);
            if (!value) return value;
            skip_space();
            if (at_end()) return error(object ? "EOF while parsing an object" : "EOF while parsing a list");
            if (peek() == ',') {
                ++m_at;
                skip_space();
                if (!at_end() && peek() == close) return error("trailing comma");
                continue;
            }
            if (peek() == close) {
                ++m_at;
                return Seen{object ? Seen::Kind::Object : Seen::Kind::Array, {}};
            }
            return error(object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
    }

    // Checks the number's grammar but converts nothing; the text is kept as written. A fraction or
    // an exponent makes it a Float even when the value is whole, so "1.0" and "1e3" are refused
    // for integer fields.
    Result<Seen> read_number() {
        std::size_t start = m_at;
        bool negative = false;
        bool fraction = false;
        if (peek() == '-') {
            negative = true;
            ++m_at;
        }
        auto digits = [&] {
            std::size_t from = m_at;
            while (!at_end() && peek() >= '0' && peek() <= '9') ++m_at;
            return m_at - from;
        };
        std::size_t int_start = m_at;
        std::size_t count = digits();
        if (count == 0) return error("invalid number");
        // Counted from after the sign, so for both "012" and "-012" the fault is placed on the
        // digit following the zero.
        if (count > 1 && m_in[int_start] == '0') return error_at("invalid number", int_start + 1);
        if (!at_end() && peek() == '.') {
            ++m_at;
            fraction = true;
            if (digits() == 0) return error("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++m_at;
            fraction = true;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++m_at;
            if (digits() == 0) return error("invalid number");
        }
        std::string text(m_in.substr(start, m_at - start));
        if (fraction) return Seen{Seen::Kind::Float, std::move(text)};
        return Seen{negative ? Seen::Kind::Negative : Seen::Kind::Integer, std::move(text)};
    }

    Result<unsigned> read_hex4() {
        // The subtraction cannot wrap, as the cursor never passes the end of the input.
        if (m_in.size() - m_at < 4) return error("EOF while parsing a string");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(m_in[m_at]);
            if (digit < 0) return error("invalid escape");
            value = value * 16 + static_cast<unsigned>(digit);
            ++m_at;
        }
        return value;
    }

    // Reads a string at '"' and answers it unescaped.
    Result<std::string> read_string() {
        ++m_at;  // '"'
        std::string out;
        for (;;) {
            // Plain bytes are copied as one run up to a quote, a backslash or a control character.
            // The unsigned cast matters: where char is signed, bytes from 0x80 up would compare as
            // negative and end the run.
            std::size_t run = m_at;
            while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) ++m_at;
            std::string_view piece = m_in.substr(run, m_at - run);
            // Pure ASCII skips the UTF-8 check. Checking run by run is sound because the bytes of
            // a multi-byte character are all 0x80 or above, so a run cannot end inside a valid
            // one. The error points to the start of the run.
            bool ascii = true;
            for (char c : piece) ascii &= static_cast<unsigned char>(c) < 0x80;
            if (!ascii && !is_valid_utf8(piece)) return error_at("invalid unicode code point", run);
            out.append(piece);
            if (at_end()) return error("EOF while parsing a string");
            char c = peek();
            if (c == '"') {
                ++m_at;
                return out;
            }
            if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
            ++m_at;
            if (at_end()) return error("EOF while parsing a string");
            char escape = peek();
            // The cursor steps past the escape letter before the switch, so read_hex4 starts on
            // the first digit and the default case goes back one byte for its position.
            ++m_at;
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto first = read_hex4();
                if (!first) return fail(first.error());
                char32_t code = *first;
                // A code point above 0xFFFF is written as two escapes, high surrogate then low. A
                // low one may not come first, and a high one must be followed at once by a low
                // one.
                if (code >= 0xDC00 && code <= 0xDFFF) return error("lone leading surrogate in hex escape");
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (m_in.substr(m_at, 2) != "\\u") return error("unexpected end of hex escape");
                    m_at += 2;
                    auto second = read_hex4();
                    if (!second) return fail(second.error());
                    if (*second < 0xDC00 || *second > 0xDFFF) return error("lone leading surrogate in hex escape");
                    code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default: return error_at("invalid escape", m_at - 1);
            }
        }
    }

    // A view, not a copy: the bytes must outlive the Reader.
    std::string_view m_in;
    std::string_view m_struct;
    std::span<const FieldSpec> m_fields;
    std::size_t m_at = 0;
};

// nlohmann's messages begin with "[json.exception.type_error.316] ".
std::string writer_text(const std::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        // Cuts through the first "] ", leaving only the description; a text without that mark is
        // kept whole.
        auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

}  // namespace

// On success the values stand in the order of `fields`, one for each, whichever form the input
// used; callers can pair them by index.
Result<std::vector<FieldValue>> read(std::string_view bytes, std::string_view struct_name,
                                     std::span<const FieldSpec> fields) {
    return Reader(bytes, struct_name, fields).run();
}

Result<std::string> write_pretty(const nlohmann::ordered_json& value) {
    try {
        // Indents by two spaces and leaves non-ASCII characters unescaped. With the strict handler
        // dump throws on invalid UTF-8, which the catch turns into a failure.
        return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& error) {
        return fail(writer_text(error));
    }
}

// Appends the text in quotes, escaping only what JSON demands. Bytes from 0x80 up are copied
// unchecked, so the output is valid UTF-8 only if the text is.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    // Start of the bytes not yet copied. For "a", newline, "b", the newline at index 1 flushes "a"
    // and moves run to 2; the "b" is left to the final append.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

Result<std::string> write_compact(const nlohmann::ordered_json& value) {
    try {
        // An indent of -1 puts everything on one line; otherwise this behaves as write_pretty
        // does.
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& error) {
        return fail(writer_text(error));
    }
}

}  // namespace json_record
