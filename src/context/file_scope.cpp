/*
 * Answers whether a path lies within the user's grants, which are kept as compiled glob patterns.
 * A grant is normalised, turned into one or two escaped forms and stored under the mutex of its
 * set, after which the listeners are told. A check resolves the path first, then searches the
 * forbidden patterns before the allowed and the picked ones. The gate functions add the capability
 * scope to that decision and work out the folder beneath which the path can be opened.
 */
#include "context/file_scope.hpp"

#include "context/glob_paths.hpp"

namespace {

std::string below(const std::string& base, std::string_view suffix) {
    return base.ends_with('/') ? base + std::string(suffix) : base + "/" + std::string(suffix);
}

}  // namespace

std::vector<std::string> FileScope::escaped_forms(const std::string& given) {
    // The path as given (components unified) and, when it differs, with its
    // existing leading part in canonical form: checks compare canonical
    // paths, so a grant made through a link must also be found under the
    // link's target.
    std::string canonical = canonical_prefix_form(given);
    // Escaping makes the path match only itself: "/a[1]" becomes "/a[[]1[]]".
    std::vector<std::string> forms{glob_escape(given)};
    if (canonical != given) forms.push_back(glob_escape(canonical));
    return forms;
}

void FileScope::add_forms(PatternSet& set, const std::string& path, std::string_view suffix) {
    std::vector<std::string> forms = escaped_forms(normalize_components(path));
    std::lock_guard lock(set.mutex);
    for (const auto& base : forms) {
        std::vector<std::string> patterns{base};
        if (!suffix.empty()) patterns.push_back(below(base, suffix));
        for (auto& pattern : patterns)
            if (set.texts.insert(pattern).second) set.compiled.emplace_back(pattern);
    }
}

// Call with the picked mutex held, after any change to the bases or the recursion: checks read
// only the compiled patterns.
void FileScope::compile_entry(PickedEntry& entry) {
    entry.compiled.clear();
    for (const auto& base : entry.bases) {
        entry.compiled.emplace_back(base);
        entry.compiled.emplace_back(below(base, entry.recursive ? "**" : "*"));
    }
}

bool FileScope::picked_allows(std::string_view resolved) const {
    std::lock_guard lock(m_picked.mutex);
    for (const auto& [folder, entry] : m_picked.folders)
        for (const auto& pattern : entry.compiled)
            if (pattern.matches(resolved)) return true;
    return false;
}

void FileScope::allow_picked_folder(const std::string& path, bool recursive) {
    std::string given = normalize_components(path);
    PickedEntry fresh;
    fresh.bases = escaped_forms(given);
    {
        std::lock_guard lock(m_picked.mutex);
        // The new entry is copied, not moved, so its forms are still there for the next line when
        // the folder was already known.
        auto [it, inserted] = m_picked.folders.try_emplace(given, fresh);
        if (!inserted) it->second.bases = std::move(fresh.bases);
        // A new entry starts flat, so this sets its recursion; on a known one it can only widen.
        it->second.recursive = it->second.recursive || recursive;
        compile_entry(it->second);
    }
    notify(Change::PathAllowed, path);
}

void FileScope::retain_picked_folders(const std::vector<PickedFolder>& wanted) {
    std::map<std::string, bool> recursion;
    for (const auto& folder : wanted) {
        // A first mention starts as false and repeats are or-ed, so "/a" listed once flat and once
        // recursive counts as recursive.
        bool& recursive = recursion[normalize_components(folder.path)];
        recursive = recursive || folder.recursive;
    }
    bool changed = false;
    {
        std::lock_guard lock(m_picked.mutex);
        // Walking the picked folders, not the wanted ones, is what keeps an unpicked folder from
        // gaining a grant. An empty list revokes every picked folder.
        for (auto it = m_picked.folders.begin(); it != m_picked.folders.end();) {
            auto want = recursion.find(it->first);
            if (want == recursion.end()) {
                it = m_picked.folders.erase(it);
                changed = true;
                continue;
            }
            if (it->second.recursive != want->second) {
                it->second.recursive = want->second;
                compile_entry(it->second);
                changed = true;
            }
            ++it;
        }
    }
    // One notice with an empty path covers the whole update, even if it only widened a folder.
    if (changed) notify(Change::PathRevoked, {});
}

std::vector<FileScope::PickedFolder> FileScope::picked_folders() const {
    std::lock_guard lock(m_picked.mutex);
    std::vector<PickedFolder> out;
    for (const auto& [folder, entry] : m_picked.folders) out.push_back({folder, entry.recursive});
    return out;
}

bool FileScope::search(const PatternSet& set, std::string_view resolved) {
    std::lock_guard lock(set.mutex);
    for (const auto& pattern : set.compiled)
        if (pattern.matches(resolved)) return true;
    return false;
}

bool FileScope::forbids_resolved(std::string_view resolved) const { return search(m_forbidden, resolved); }
bool FileScope::allows_resolved(std::string_view resolved) const {
    return search(m_allowed, resolved) || picked_allows(resolved);
}

bool FileScope::is_path_allowed(const std::string& path) const {
    auto resolved = resolve_for_check(path);
    // A path that cannot be resolved is refused, since there is no canonical form to compare.
    if (!resolved) return false;
    if (forbids_resolved(*resolved)) return false;
    return allows_resolved(*resolved);
}

void FileScope::allow_folder(const std::string& path, bool recursive) {
    add_forms(m_allowed, path, recursive ? "**" : "*");
    notify(Change::PathAllowed, path);
}

void FileScope::allow_file(const std::string& path) {
    add_forms(m_allowed, path, {});
    notify(Change::PathAllowed, path);
}

void FileScope::forbid_file(const std::string& path) {
    add_forms(m_forbidden, path, {});
    notify(Change::PathForbidden, path);
}

void FileScope::forbid_folder(const std::string& path, bool recursive) {
    add_forms(m_forbidden, path, recursive ? "**" : "*");
    notify(Change::PathForbidden, path);
}

void FileScope::add_listener(Listener listener) {
    std::lock_guard lock(m_listeners_mutex);
    m_listeners.push_back(std::move(listener));
}

void FileScope::notify(Change change, const std::string& path) {
    // Calling a copy lets a listener add another without deadlocking on this mutex; the added one
    // first hears the next change.
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(m_listeners_mutex);
        listeners = m_listeners;
    }
    for (const auto& listener : listeners) listener(change, path);
}

std::vector<std::string> FileScope::allowed_patterns() const {
    std::lock_guard lock(m_allowed.mutex);
    return {m_allowed.texts.begin(), m_allowed.texts.end()};
}

std::vector<std::string> FileScope::forbidden_patterns() const {
    std::lock_guard lock(m_forbidden.mutex);
    return {m_forbidden.texts.begin(), m_forbidden.texts.end()};
}

namespace {

// A ban in either scope beats a grant in the other, so both bans are tested before any grant.
bool admitted(const FileScope& scope, const PathScope& capability_scope, std::string_view resolved) {
    if (scope.forbids_resolved(resolved) || capability_scope.forbids(resolved)) return false;
    return scope.allows_resolved(resolved) || capability_scope.allows(resolved);
}

}  // namespace

// With "/home/u/docs" granted recursively, "/home/u/docs/x/y.txt" fails at "/", "/home" and
// "/home/u" and gets the root "/home/u/docs". When only the file itself is granted, no leading
// part passes and the root equals the path.
Result<GatedPath> gate_fs_path(const FileScope& scope, const PathScope& capability_scope, const std::string& path) {
    auto resolved = resolve_for_check(path);
    if (!resolved || !admitted(scope, capability_scope, *resolved)) return fail("forbidden path: " + path);
    // The resolved form has no "." or ".." and no repeated separator, so its
    // leading parts are the prefixes that end before a "/".
    std::string_view full = *resolved;
    // "/" needs its own test: the loop searches from index 1 and so never yields the leading
    // separator.
    if (admitted(scope, capability_scope, "/")) return GatedPath{*resolved, "/"};
    for (std::size_t end = full.find('/', 1); end != std::string_view::npos; end = full.find('/', end + 1))
        if (admitted(scope, capability_scope, full.substr(0, end)))
            return GatedPath{*resolved, std::string(full.substr(0, end))};
    return GatedPath{*resolved, *resolved};
}

Result<std::string> check_fs_path(const FileScope& scope, const PathScope& capability_scope, const std::string& path) {
    auto gated = gate_fs_path(scope, capability_scope, path);
    if (!gated) return fail(gated.error());
    return std::move(gated->resolved);
}

// Compares whole components, so "a..b" and "..." pass while "a/.." is refused.
Status refuse_parent_components(std::string_view path, std::string_view argument, std::string_view command) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..")
            return fail("invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
                        "`: cannot traverse directory, rewrite the path without the use of `../`");
        // After the last component this is one past the size, which ends the loop.
        start = end + 1;
    }
    return {};
}
