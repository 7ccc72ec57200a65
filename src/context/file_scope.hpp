#pragma once
// The run-time file scope: the folders and files that the user granted.
//
// It starts empty. The file picker, the save dialog, files and folders
// dropped onto the window and the grants restored at start-up add to it for
// good. Folders picked in the folder picker are kept apart, one grant per
// folder: they follow the page's folder sources, so the page may narrow them
// to the folders it still uses (a folder it no longer names loses its grant,
// a recursive one may become flat), or widen a picked folder to its
// subfolders, but never add a folder the user did not pick. Each of the three
// pattern sets (forbidden, allowed, picked) has its own mutex, and no code
// holds two: a check searches the forbidden set, releases it, then the
// allowed set, then the picked one. Listeners run after the mutex is
// released, on the thread that made the change.
#include <functional>
#include <map>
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
    enum class Change { PathAllowed, PathForbidden, PathRevoked };

    // A folder of the folder picker, and whether its grant takes the
    // subfolders too.
    struct PickedFolder {
        std::string path;
        bool recursive = false;
        bool operator==(const PickedFolder&) const = default;
    };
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

    // Grants a folder picked in the folder picker. A folder picked again
    // keeps the wider of its two grants until the page narrows it.
    void allow_picked_folder(const std::string& path, bool recursive);
    // Makes the picked folders follow the page's list: a picked folder that
    // the list does not name is revoked, one that it names takes the
    // recursion the list asks for (recursive when any of its entries is).
    // Folders of the list that were never picked are ignored, and grants of
    // any other kind are left alone. Paths compare after their components are
    // unified, byte for byte.
    void retain_picked_folders(const std::vector<PickedFolder>& wanted);
    // The picked folders as they were picked (components unified), in byte order.
    std::vector<PickedFolder> picked_folders() const;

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
    // One picked folder: the escaped forms it is matched in (taken when it
    // was picked, so that no file-system call runs under the mutex) and the
    // patterns compiled from them for its current recursion.
    struct PickedEntry {
        bool recursive = false;
        std::vector<std::string> bases;
        std::vector<GlobPattern> compiled;
    };
    // The picked folders by their unified path.
    struct PickedSet {
        mutable std::mutex mutex;
        std::map<std::string, PickedEntry> folders;
    };
    static void add_forms(PatternSet& set, const std::string& path, std::string_view suffix);
    static std::vector<std::string> escaped_forms(const std::string& given);
    static void compile_entry(PickedEntry& entry);
    static bool search(const PatternSet& set, std::string_view resolved);
    bool picked_allows(std::string_view resolved) const;
    void notify(Change change, const std::string& path);

    PatternSet m_allowed;
    PatternSet m_forbidden;
    PickedSet m_picked;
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
