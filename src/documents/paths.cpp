/*
 * Judges paths by their text alone and never asks the file system, so links stay unresolved and
 * callers canonicalize where that matters. The comparisons split both paths with components and
 * compare the parts, which makes "/docs2/a" lie outside "/docs" although the text begins the same.
 */
#include "documents/paths.hpp"

#include <algorithm>

namespace docpath {

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The parts are views into the caller's string, which must outlive them. "/a//./b/" gives "a" and
// "b".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    // With no slash left, the end of the text stands in for one, so the last part is still taken
    // and the next start, size + 1, ends the loop.
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool is_absolute_dot_free(std::string_view path) {
    if (!is_absolute(path) || has_nul(path)) return false;
    auto parts = components(path);
    return std::find(parts.begin(), parts.end(), std::string_view("..")) == parts.end();
}

bool starts_with(std::string_view path, std::string_view folder) {
    // components drops the leading slash, so without this test "a/b" would count as lying under
    // "/a".
    if (is_absolute(path) != is_absolute(folder)) return false;
    auto p = components(path);
    auto f = components(folder);
    return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

bool same_path(std::string_view a, std::string_view b) {
    return is_absolute(a) == is_absolute(b) && components(a) == components(b);
}

bool is_strictly_inside(std::string_view path, std::string_view folder) {
    if (is_absolute(path) != is_absolute(folder)) return false;
    auto p = components(path);
    auto f = components(folder);
    if (p.size() <= f.size() || !std::equal(f.begin(), f.end(), p.begin())) return false;
    // "/a/../b" begins with the parts of "/a" but leads out of it, so the remaining parts are
    // searched for "..".
    return std::none_of(p.begin() + static_cast<std::ptrdiff_t>(f.size()), p.end(),
                        [](std::string_view part) { return part == ".."; });
}

std::string_view file_name(std::string_view path) {
    auto parts = components(path);
    return parts.empty() ? std::string_view() : parts.back();
}

std::optional<std::string_view> extension(std::string_view path) {
    std::string_view name = file_name(path);
    if (name.empty() || name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool is_docx_extension(std::string_view ext) {
    static constexpr std::string_view DOCX = "docx";
    if (ext.size() != DOCX.size()) return false;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != DOCX[i]) return false;
    }
    return true;
}

std::string parent(std::string_view path) {
    auto parts = components(path);
    if (parts.empty()) return {};
    std::string out = is_absolute(path) ? "/" : "";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // An absolute path already has its root slash: "/a/b/c" gives "/a/b" and "/a" gives "/",
        // while "a" gives an empty string.
        if (i > 0) out += '/';
        out.append(parts[i]);
    }
    if (out.empty()) return {};
    return out;
}

std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    // An empty base gets a slash too, so the result is then absolute.
    if (out.empty() || out.back() != '/') out += '/';
    out.append(name);
    return out;
}

}  // namespace docpath
