#pragma once
// How a path is put into the form that scope patterns are matched against.
#include <optional>
#include <string>
#include <string_view>

// Unifies the path's components: repeated separators collapse, "." components
// and a trailing separator vanish. ".." stays. "/" stays "/".
std::string normalize_components(std::string_view path);

// The path with its longest existing leading part replaced by that part's
// canonical form (the rest appended unchanged). An existing path gives its
// canonical form.
std::string canonical_prefix_form(std::string_view absolute_path);

// Resolves an absolute path before it is matched: a symbolic link is judged
// by its target, an existing path by its canonical form, a path that does not
// exist by the canonical form of its existing leading part (so that a link
// on the way cannot lead outside a grant). Nothing when the path is not
// absolute, a link cannot be read, the canonical form cannot be obtained, or
// a ".." component remains.
std::optional<std::string> resolve_for_check(std::string_view path);
