/*
 * Turns bytes into padded Base64 text and back. Both directions pack bits into an unsigned integer
 * and take them out again from the top, six at a time when encoding and eight when decoding.
 */
#include "util/base64.hpp"

std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                         static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(ALPHABET[(value >> 18) & 63]);
        out.push_back(ALPHABET[(value >> 12) & 63]);
        out.push_back(ALPHABET[(value >> 6) & 63]);
        out.push_back(ALPHABET[value & 63]);
    }
    // One or two bytes are left over. Zero bits fill the last digit and "=" fills the group: "M"
    // (0x4D) gives digits 19 and 16, so "TQ==".
    if (i < bytes.size()) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(ALPHABET[(value >> 18) & 63]);
        out.push_back(ALPHABET[(value >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? ALPHABET[(value >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
        if (c == '=') break;
        int digit = c >= 'A' && c <= 'Z' ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
        if (digit < 0) return std::nullopt;
        // Bits already written out stay in value and fall off the top as it shifts; only the low
        // `bits` ones still count.
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        // For "TQ==", T and Q give 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77, "M", and the
        // four spare bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}
