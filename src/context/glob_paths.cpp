/*
 * Puts absolute paths into canonical form before they are compared with scope patterns.
 * resolve_for_check first cleans the components, replaces a link at the end of the path by its
 * target once, and then either canonicalises what exists or hands the path to
 * canonical_prefix_form, which walks up to the nearest existing ancestor. Nothing is cached: a
 * result reflects the file system at the time of the call.
 */
#include "context/glob_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

std::optional<std::string> real_path(const std::string& path) {
    // With a null second argument realpath allocates the result with malloc, so the buffer must go
    // back through free.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    // The bound includes size() so that the part after a final slash is still examined. Whole
    // components are compared, so "a..b" does not count.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Joins a link's target to the folder that holds the link.
std::string link_target(std::string_view link, const std::string& target) {
    if (!target.empty() && target.front() == '/') return target;
    std::size_t slash = link.rfind('/');
    std::string parent(link.substr(0, slash == 0 ? 1 : slash));
    return parent == "/" ? "/" + target : parent + "/" + target;
}

}  // namespace

std::string normalize_components(std::string_view path) {
    std::string out;
    bool absolute = !path.empty() && path.front() == '/';
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            if (!out.empty() || absolute) out.push_back('/');
            out.append(component);
        }
        start = end + 1;
    }
    if (out.empty() && absolute) return "/";
    return out;
}

std::string canonical_prefix_form(std::string_view absolute_path) {
    std::string path = normalize_components(absolute_path);
    if (path.empty() || path.front() != '/') return path;
    // Walk up until a leading part exists, then put back what was cut.
    std::string head = path;
    std::string tail;
    while (true) {
        if (auto canonical = real_path(head)) {
            if (tail.empty()) return *canonical;
            return *canonical == "/" ? tail : *canonical + tail;
        }
        if (head == "/") return path;
        std::size_t slash = head.rfind('/');
        // With only /a existing and linking to /x, /a/b/c gives the tail /c, then /b/c, and the
        // answer /x/b/c.
        tail = head.substr(slash) + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

std::optional<std::string> resolve_for_check(std::string_view input) {
    if (input.empty() || input.front() != '/') return std::nullopt;
    std::string path = normalize_components(input);
    // Follow a chain of links by hand only as far as the first step: the
    // canonical form below resolves the rest of an existing target.
    struct stat info{};
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            std::vector<char> buffer(PATH_MAX + 1);
            ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
            // readlink does not terminate its output, so the length bounds the string; a
            // completely filled buffer may hold a cut target and is refused.
            if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
            path = normalize_components(link_target(path, std::string(buffer.data(), static_cast<std::size_t>(length))));
        }
        if (stat(path.c_str(), &info) == 0) {
            auto canonical = real_path(path);
            if (!canonical) return std::nullopt;
            return canonical;
        }
    }
    // errno still comes from the failed lstat or stat above, so no other call may come between.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // A path that does not exist (or a dangling link's target).
    std::string resolved = canonical_prefix_form(path);
    // With only /a present, /a/missing/../b keeps its ".." in the appended tail and is refused.
    if (has_parent_component(resolved)) return std::nullopt;
    return resolved;
}
