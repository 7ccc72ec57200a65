#pragma once
// Argument decoding and answer encoding shared by the shell plugins. A bad
// argument fails with the shell's invalid-arguments text, naming the
// argument and the command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace command_args {

inline std::string invalid_args(std::string_view argument, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

// The member of the arguments object, or null when absent.
inline const nlohmann::json& member(const nlohmann::json& args, const char* key) {
    static const nlohmann::json null;
    if (!args.is_object()) return null;
    auto found = args.find(key);
    return found == args.end() ? null : *found;
}

inline Result<std::string> required_string(const nlohmann::json& args, const char* key, std::string_view command) {
    const auto& value = member(args, key);
    if (value.is_null()) return fail(invalid_args(key, command, "command " + std::string(command) + " missing required key " + key));
    if (!value.is_string()) return fail(invalid_args(key, command, "expected a string"));
    return value.get<std::string>();
}

inline Result<std::uint64_t> required_id(const nlohmann::json& args, const char* key, std::string_view command) {
    const auto& value = member(args, key);
    if (value.is_null()) return fail(invalid_args(key, command, "command " + std::string(command) + " missing required key " + key));
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return fail(invalid_args(key, command, "expected a resource id"));
    return value.get<std::uint64_t>();
}

inline bool optional_bool(const nlohmann::json& object, const char* key, bool fallback = false) {
    const auto& value = member(object, key);
    return value.is_boolean() ? value.get<bool>() : fallback;
}

inline std::optional<std::string> optional_string(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// Compact JSON that never throws on text that is not UTF-8 (file names and
// file contents may be anything): bad bytes become U+FFFD.
inline std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string base64_encode(std::string_view bytes) {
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

inline std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        int digit = c >= 'A' && c <= 'Z' ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace command_args
