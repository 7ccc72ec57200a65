#pragma once
// The path rules of the document commands, on POSIX: a path is absolute when
// it begins with "/"; "/" is the only separator and repeated separators
// vanish; a "." component vanishes; ".." is a parent-folder component.
// Components compare byte for byte. Containment is decided component by
// component, never on the text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace docpath {

bool is_absolute(std::string_view path);

// The components left after the split ("." removed, ".." kept).
std::vector<std::string_view> components(std::string_view path);

// A NUL byte: no file-system name holds one, and the system would read the
// path cut at it, so such a path is refused wherever one arrives.
bool has_nul(std::string_view path);

// Absolute, without a ".." component and without a NUL byte.
bool is_absolute_dot_free(std::string_view path);

// The folder's components are the first components of the path (equal paths included).
bool starts_with(std::string_view path, std::string_view folder);

bool same_path(std::string_view a, std::string_view b);

// The path begins with all of the folder's components and has at least one
// more, every one of them a plain name (no "..").
bool is_strictly_inside(std::string_view path, std::string_view folder);

// The extension of the last component: the part after its last dot. None
// when the last component has no dot, when its only dot is its first
// character, or when it is ".."; empty when the name ends in a dot.
std::optional<std::string_view> extension(std::string_view path);

// "docx" in any mix of ASCII upper and lower case.
bool is_docx_extension(std::string_view extension);

// The last component as written, and the path without it ("" when none).
std::string_view file_name(std::string_view path);
std::string parent(std::string_view path);

// Joins with exactly one "/".
std::string join(std::string_view base, std::string_view name);

}  // namespace docpath
