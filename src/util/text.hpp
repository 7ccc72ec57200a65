#pragma once
// UTF-8 text helpers.
#include <string>
#include <string_view>

// Removes Unicode white space (the White_Space property) at both ends of
// UTF-8 text. Bytes that are not valid UTF-8 are kept as they are.
std::string_view trim_unicode_space(std::string_view text);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The value of one hexadecimal digit (either case), or -1.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
