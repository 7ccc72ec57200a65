#pragma once
// The run-time file scope: the folders and files that the user granted.
//
// It starts empty and only grows: the folder and file pickers, the save
// dialog, files dropped onto the window and the grants restored at start-up
// add to it; nothing removes a grant. Each of the two pattern sets has its
// own mutex, and no code holds both: a check searches the forbidden set,
// releases it, then searches the allowed set. Listeners run after the mutex
// is released, on the thread that made the change.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/capability.hpp"
#include "context/glob.hpp"
#include "util/result.hpp"

class FileScope {
public:
    enum class Change { PathAllowed, PathForbidden };
    using Listener = std::function<void(Change, const std::string& path)>;

    // True when the scope admits the path: resolved first (links judged by
    // their target, existing paths by their canonical form), then refused
    // when a forbidden pattern matches, admitted when an allowed one does.
    bool is_path_allowed(const std::string& path) const;
    // True when a forbidden pattern matches the already resolved path.
    bool forbids_resolved(std::string_view resolved) const;
    // True when an allowed pattern matches the already resolved path.
    bool allows_resolved(std::string_view resolved) const;

    // Grants a folder: the folder itself and everything below it when
    // recursive, else its direct children.
    void allow_folder(const std::string& path, bool recursive);
    void allow_file(const std::string& path);
    void forbid_file(const std::string& path);
    void forbid_folder(const std::string& path, bool recursive);

    void add_listener(Listener listener);

    // The pattern texts of each set, in byte order.
    std::vector<std::string> allowed_patterns() const;
    std::vector<std::string> forbidden_patterns() const;

private:
    struct PatternSet {
        mutable std::mutex mutex;
        std::set<std::string> texts;
        std::vector<GlobPattern> compiled;
    };
    static void add_forms(PatternSet& set, const std::string& path, std::string_view suffix);
    static bool search(const PatternSet& set, std::string_view resolved);
    void notify(Change change, const std::string& path);

    PatternSet m_allowed;
    PatternSet m_forbidden;
    mutable std::mutex m_listeners_mutex;
    std::vector<Listener> m_listeners;
};

// The gate of the page's file-system commands: the path is resolved (against
// the base folder when one is named), then refused when the FileScope or the
// call's capability scope forbids it, admitted when either allows it.
// Answers the resolved path or "forbidden path: {}".
Result<std::string> check_fs_path(const FileScope& scope, const PathScope& capability_scope, const std::string& path);

// An admitted path and the grant it lies in: `root` is the shortest leading
// part of `resolved` (or `resolved` itself) that the gates admit, so the
// commands can open `resolved` beneath `root` and a folder of the grant
// swapped for a link after the check cannot lead the open elsewhere.
struct GatedPath {
    std::string resolved;
    std::string root;
};
Result<GatedPath> gate_fs_path(const FileScope& scope, const PathScope& capability_scope, const std::string& path);

// "invalid args `{}` for command `{}`: cannot traverse directory, ..." when
// the path has a ".." component; checked while the arguments are decoded.
Status refuse_parent_components(std::string_view path, std::string_view argument, std::string_view command);
