#pragma once
// Record files of the native side (registry records, folder bindings, cache
// metadata): written pretty with nlohmann's ordered_json, read by a strict
// event reader of our own.
//
// The reader takes an object (keys in any order) or an array (exactly the
// values of all fields, in field order). Unknown keys are skipped with their
// value, which must still be well-formed JSON; a field met twice, a missing
// field, a value of the wrong type, null, nesting deeper than 128 levels and
// anything but white space after the value are refused. Error texts end with
// " at line {} column {}", the position of the fault.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace json_record {

enum class FieldType { U32, U64, String };

struct FieldSpec {
    std::string_view name;
    FieldType type;
};

// Numbers come back as std::uint64_t, texts as std::string, in field order.
using FieldValue = std::variant<std::uint64_t, std::string>;

// `struct_name` names the expected type in the invalid-type text ("struct DocumentRecord").
[[nodiscard]] Result<std::vector<FieldValue>> read(std::string_view bytes, std::string_view struct_name,
                                                   std::span<const FieldSpec> fields);

// Two-space indent, keys in insertion order, non-ASCII written as UTF-8,
// no line feed after the closing brace. Fails with the writer's text when a
// string is not valid UTF-8.
[[nodiscard]] Result<std::string> write_pretty(const nlohmann::ordered_json& value);

// Compact form, the same escapes.
[[nodiscard]] Result<std::string> write_compact(const nlohmann::ordered_json& value);

// Appends the text as a JSON string with the writer's escapes, for answers
// built piece by piece (large texts are escaped straight into the answer,
// never copied on the way). The text must be valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace json_record
