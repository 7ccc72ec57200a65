/*
 * Decodes and encodes UTF-8 by hand. Trimming and validation share one strict decoder, which
 * answers length 0 for malformed bytes: validation fails there, while trimming stops and keeps
 * them. The trimmed result is a view into the caller's text, so that text must outlive it.
 */
#include "util/text.hpp"

#include <cstdint>

namespace {

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the code point that starts at `at`; answers its length, 0 when invalid.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t lead = byte(at);
    // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A
    // continuation byte in lead position, such as 0x80, matches no pattern and gives 0.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past 0x10FFFF: 0xC0 0xAF decodes to 0x2F,
    // below the two-byte minimum of 0x80.
    if (value < MIN_FOR_LENGTH[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return length;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    // Leading side: decode forwards.
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t c = 0;
        std::size_t length = decode_at(text, start, c);
        if (length == 0 || !is_white_space(c)) break;
        start += length;
    }
    // Trailing side: step back to the start of each code point.
    std::size_t end = text.size();
    while (end > start) {
        // Steps back over at most three continuation bytes, as a sequence has at most four bytes,
        // and never into the part already trimmed at the front.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
        char32_t c = 0;
        std::size_t length = decode_at(text, begin, c);
        // The code point must fill the whole span up to `end`: in "a" 0x20 0x80 the space decodes
        // to length 1 over a span of 2, so both bytes stay.
        if (length != end - begin || !is_white_space(c)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

bool is_valid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        std::size_t length = decode_at(text, at, c);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // For example, 0xE9 becomes 0xC3 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
