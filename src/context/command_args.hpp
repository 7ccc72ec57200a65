#pragma once
// Argument decoding and answer encoding shared by the shell plugins. A bad
// argument fails with the shell's invalid-arguments text, naming the
// argument and the command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"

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

}  // namespace command_args
