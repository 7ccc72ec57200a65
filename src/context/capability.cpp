/*
 * Decides which plugin commands a window may call, and which URLs and file paths those calls may
 * touch. The rules are built once from the constants here, and each AccessAuthority holds its own
 * capability. resolve_grants comes first: the grants it returns carry the scope ids from which
 * check_url and fs_scope pick their rules. URL and path patterns are compiled on first use and
 * kept in caches guarded by the authority's mutex. check_url applies denials itself, while
 * fs_scope returns both lists for PathScope to answer from.
 */
#include "context/capability.hpp"

#include <array>

#include "context/glob_paths.hpp"
#include "platform/folders.hpp"

namespace {

struct PluginCommands {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// The granted commands by plugin. The table is what the permission catalog
// resolves to for window "main"; it is kept here in resolved form so that no
// run-time decision depends on the catalog.
const std::array<PluginCommands, 13>& granted_table() {
    // The views point at string literals, so they stay valid for the whole run. A command listed
    // twice, such as "read_dir", ends up with two grants under one key.
    static const std::array<PluginCommands, 13> table = {{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "vantor_shell_version"}},
        {"dialog", {"message", "open", "retain_picked_folders", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs",
         {"exists", "mkdir", "read_dir", "read_dir", "read_file", "read_text_file", "read_text_file",
          "read_text_file_lines", "read_text_file_lines_next", "read_text_file_lines_next"}},
        {"http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"}},
        {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
    }};
    return table;
}

// The HTTP commands in the order in which their scope ids were given.
constexpr std::array<std::string_view, 5> HTTP_SCOPED = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                                          "fetch_cancel_body"};

// The member name must be the one the compile steps look for, "url" or "path"; an object without
// it is skipped there.
nlohmann::json scope_object(const char* member, std::string_view value) {
    nlohmann::json object = nlohmann::json::object();
    object[member] = value;
    return object;
}

Capability build_capability() {
    Capability capability;
    for (const auto& [plugin, commands] : granted_table()) {
        for (std::string_view command : commands) {
            CommandGrant grant;
            // The scope id is the command's position counted from 1, so "fetch_send", third in the
            // list, gets 3. For other plugins the loop does not run and the grant has no id.
            for (std::size_t i = 0; plugin == "http" && i < HTTP_SCOPED.size(); ++i)
                if (HTTP_SCOPED[i] == command) grant.scope_id = i + 1;
            // resolve_grants finds a command by this exact text, for example "plugin:fs|exists",
            // so callers must form their keys the same way.
            std::string key = "plugin:" + std::string(plugin) + "|" + std::string(command);
            capability.allowed_commands[key].push_back(std::move(grant));
        }
    }
    // The ids must cover those given out above, one for each entry of HTTP_SCOPED. A command whose
    // id had no rules would have every URL refused.
    for (std::uint64_t id = 1; id <= 5; ++id) {
        ScopeRules rules;
        rules.allow = std::vector<nlohmann::json>{scope_object("url", "http://127.0.0.1:*"),
                                                  scope_object("url", "http://localhost:*")};
        rules.deny = std::vector<nlohmann::json>{};
        capability.command_scopes[id] = std::move(rules);
    }
    ScopeRules fs;
    std::vector<nlohmann::json> allow;
    constexpr std::array<std::string_view, 5> APP_FOLDERS = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE",
                                                             "$APPLOG"};
    for (auto folder : APP_FOLDERS) allow.push_back(scope_object("path", folder));
    for (auto folder : APP_FOLDERS) {
        allow.push_back(scope_object("path", folder));
        allow.push_back(scope_object("path", std::string(folder) + "/**"));
    }
    fs.allow = std::move(allow);
    // Carves one subfolder out of the local data folder that the allow list grants as a whole.
    fs.deny = std::vector<nlohmann::json>{scope_object("path", "$APPLOCALDATA/EBWebView/**")};
    capability.global_scopes["fs"] = std::move(fs);
    return capability;
}

// One matching pattern is enough, and an empty list matches no label.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    for (const auto& pattern : patterns)
        if (GlobPattern(pattern).matches(label)) return true;
    return false;
}

// An empty result means that the variable names no folder here, and the pattern that used it is
// then dropped rather than kept without its folder.
std::optional<std::filesystem::path> variable_folder(std::string_view name, const DirectoryFolders& folders) {
    // Configuration and data share the roaming folder, and local data and cache share the local
    // one, so several variables compile to the same patterns.
    if (name == "$APPCONFIG" || name == "$APPDATA") return folders.roaming;
    if (name == "$APPLOCALDATA" || name == "$APPCACHE") return folders.local;
    if (name == "$APPLOG") return folders.local / "logs";
    auto from = [](Result<std::filesystem::path> folder) -> std::optional<std::filesystem::path> {
        if (!folder) return std::nullopt;
        return *folder;
    };
    if (name == "$CONFIG" || name == "$DATA") return from(platform::user_config_dir());
    if (name == "$LOCALDATA") return from(platform::user_data_dir());
    if (name == "$RESOURCE") return from(platform::executable_dir());
    if (name == "$HOME") {
        // Only an absolute value counts; an empty or relative HOME is treated as unset. The other
        // environment lookups below follow the same rule.
        if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
        return std::nullopt;
    }
    if (name == "$CACHE") {
        // An unusable XDG_CACHE_HOME falls back to ".cache" under HOME, and only when that fails
        // too is there no folder.
        if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return std::filesystem::path(cache);
        if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".cache";
        return std::nullopt;
    }
    // The one environment lookup that cannot come back empty, since "/tmp" is the last resort.
    if (name == "$TEMP") {
        if (const char* temp = std::getenv("TMPDIR"); temp && temp[0] == '/') return std::filesystem::path(temp);
        return std::filesystem::path("/tmp");
    }
    if (name == "$RUNTIME") {
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
            return std::filesystem::path(runtime);
        return std::nullopt;
    }
    // The user's media and document folders, fonts and the executable folder
    // name no folder here; nothing in the capability grants them.
    return std::nullopt;
}

// "$LOG" must stay last: split_pattern recognises variables by looping over all entries but the
// final one.
constexpr std::array<std::string_view, 24> DIRECTORY_VARIABLES = {
    "$APPCACHE", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPLOG",  "$AUDIO",    "$CACHE",    "$CONFIG",
    "$DATA",     "$DESKTOP",   "$DOCUMENT", "$DOWNLOAD",    "$EXE",     "$FONT",     "$HOME",     "$LOCALDATA",
    "$PICTURE",  "$PUBLIC",    "$RESOURCE", "$RUNTIME",     "$TEMP",    "$TEMPLATE", "$VIDEO",    "$LOG"};

// The pattern split into the folder that its variable names and the rest,
// with ".." components dropped.
struct ResolvedPattern {
    std::string folder;  // unescaped, normalised
    std::string rest;    // components after the folder, each with its leading "/"
};

std::optional<ResolvedPattern> split_pattern(std::string_view pattern, const DirectoryFolders& folders) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // The loop runs at least once, so even an empty pattern yields one empty component and front()
    // below is valid.
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string_view::npos) end = pattern.size();
        components.push_back(pattern.substr(start, end - start));
        start = end + 1;
    }
    ResolvedPattern resolved;
    std::size_t first_rest = 0;
    std::string_view head = components.front();
    bool is_variable = false;
    // "$LOG" is no variable that the resolution knows; it stays as written.
    for (std::size_t i = 0; i + 1 < DIRECTORY_VARIABLES.size(); ++i)
        if (DIRECTORY_VARIABLES[i] == head) is_variable = true;
    if (is_variable) {
        auto folder = variable_folder(head, folders);
        if (!folder) return std::nullopt;
        resolved.folder = normalize_components(folder->string());
        first_rest = 1;
    }
    // Without a variable the first component is kept as well: "/opt/data" splits into "", "opt"
    // and "data" and is rebuilt unchanged, with the folder left empty.
    for (std::size_t i = first_rest; i < components.size(); ++i) {
        if (components[i] == "..") continue;
        // A pattern without a variable keeps its own start ("/" or a name).
        if (i > 0) resolved.rest += "/";
        resolved.rest += components[i];
    }
    return resolved;
}

void add_path_pattern(std::vector<GlobPattern>& into, std::string_view pattern, const DirectoryFolders& folders) {
    auto resolved = split_pattern(pattern, folders);
    if (!resolved) return;
    // Only the folder is escaped. A "[" or "*" in a real folder name must be taken literally,
    // while the wildcards in the rest must keep their meaning.
    into.emplace_back(glob_escape(resolved->folder) + resolved->rest);
    // The check compares canonical paths, so a folder reached through a link
    // must also be recorded in its canonical form.
    if (resolved->folder.empty()) return;
    std::string canonical = canonical_prefix_form(resolved->folder);
    if (canonical != resolved->folder) into.emplace_back(glob_escape(canonical) + resolved->rest);
}

}  // namespace

std::optional<std::filesystem::path> directory_variable_folder(std::string_view variable, const DirectoryFolders& folders) {
    return variable_folder(variable, folders);
}

// The static is built on the first call, and the language guarantees that concurrent first calls
// build it once. The reference stays valid until the program ends.
const Capability& page_capability() {
    static const Capability capability = build_capability();
    return capability;
}

// Needs both base folders: if either lookup fails, its error is returned and no half-filled pair
// results.
Result<DirectoryFolders> DirectoryFolders::current() {
    auto local = platform::user_data_dir();
    if (!local) return fail(local.error());
    auto roaming = platform::user_config_dir();
    if (!roaming) return fail(roaming.error());
    return DirectoryFolders{*local / platform::APP_IDENTIFIER, *roaming / platform::APP_IDENTIFIER};
}

// Gives the pattern only as written, without the second, canonical form that add_path_pattern may
// record.
std::optional<std::string> resolve_path_pattern(std::string_view pattern, const DirectoryFolders& folders) {
    auto resolved = split_pattern(pattern, folders);
    if (!resolved) return std::nullopt;
    return glob_escape(resolved->folder) + resolved->rest;
}

// Looks at the allow list alone, so an allowed path may still be forbidden; a caller has to ask
// forbids() as well. An empty list allows nothing.
bool PathScope::allows(std::string_view resolved_path) const {
    for (const auto& pattern : allow)
        if (pattern.matches(resolved_path)) return true;
    return false;
}

bool PathScope::forbids(std::string_view resolved_path) const {
    for (const auto& pattern : deny)
        if (pattern.matches(resolved_path)) return true;
    return false;
}

std::string url_refusal(std::string_view url) { return "url not allowed on the configured scope: " + std::string(url); }

AccessAuthority::AccessAuthority() : m_capability(page_capability()) {}

// Folders passed in here are used as they are; without them fs_scope looks up the user's folders
// on first need.
AccessAuthority::AccessAuthority(Capability capability, std::optional<DirectoryFolders> folders)
    : m_capability(std::move(capability)), m_folders(std::move(folders)) {}

AccessAuthority::AccessAuthority(PermissionCatalog catalog, Capability capability)
    : m_catalog(std::move(catalog)), m_capability(std::move(capability)) {}

// An empty optional is the refusal, whether the command is unknown, denied or not granted to this
// window. A returned list holds at least one grant.
std::optional<std::vector<CommandGrant>> AccessAuthority::resolve_grants(std::string_view key,
                                                                         std::string_view window_label,
                                                                         std::string_view webview_label,
                                                                         const CallOrigin& origin) const {
    std::lock_guard lock(m_mutex);
    auto context_matches = [&](const CommandGrant& grant) {
        // No grant of this program is remote; a remote grant would also need
        // its URL pattern, so it matches nothing here.
        return grant.context == GrantContext::Local && origin.local;
    };
    auto key_text = std::string(key);
    // Denials are looked at before grants and without regard to labels, so one matching entry
    // refuses the command for every window.
    if (auto denied = m_capability.denied_commands.find(key_text); denied != m_capability.denied_commands.end())
        for (const auto& grant : denied->second)
            if (context_matches(grant)) return std::nullopt;
    auto allowed = m_capability.allowed_commands.find(key_text);
    if (allowed == m_capability.allowed_commands.end()) return std::nullopt;
    std::vector<CommandGrant> kept;
    for (const auto& grant : allowed->second) {
        if (!context_matches(grant)) continue;
        // Either label is enough: a grant that names the window holds for a webview whose own
        // label matches nothing.
        if (label_matches(grant.webviews, webview_label) || label_matches(grant.windows, window_label))
            kept.push_back(grant);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

bool AccessAuthority::has_app_rules() const {
    std::lock_guard lock(m_mutex);
    return m_capability.has_app_rules;
}

// The caller must hold m_mutex, because the lookup may add to the cache and the result refers into
// it. Both sides are compiled together, so asking for the allow list after the deny list finds
// them ready.
const std::vector<UrlPattern>& AccessAuthority::url_patterns_locked(std::uint64_t scope_id, bool deny) const {
    auto cached = m_url_cache.find(scope_id);
    if (cached == m_url_cache.end()) {
        std::pair<std::vector<UrlPattern>, std::vector<UrlPattern>> compiled;
        // An id without rules is cached with two empty lists: it matches no URL and is not looked
        // up in the capability again.
        if (auto rules = m_capability.command_scopes.find(scope_id); rules != m_capability.command_scopes.end()) {
            auto compile = [](const std::optional<std::vector<nlohmann::json>>& side, std::vector<UrlPattern>& into) {
                if (!side) return;
                for (const auto& object : *side)
                    if (object.is_object() && object.contains("url") && object["url"].is_string())
                        into.emplace_back(object["url"].get<std::string>());
            };
            compile(rules->second.allow, compiled.first);
            compile(rules->second.deny, compiled.second);
        }
        cached = m_url_cache.emplace(scope_id, std::move(compiled)).first;
    }
    return deny ? cached->second.second : cached->second.first;
}

Result<ParsedUrl> AccessAuthority::check_url(const std::vector<CommandGrant>& grants, std::string_view url) const {
    // A URL that does not parse gets the same refusal text as one outside the scope.
    auto parsed = parse_http_url(url);
    if (!parsed) return fail(url_refusal(url));
    std::lock_guard lock(m_mutex);
    // No "http" global scope exists; only the grants' command scopes count.
    bool allowed = false;
    // A match on the allow side only sets a flag, since a later grant may still deny the URL.
    // Returning early would let the order of the grants decide. Grants without a scope id
    // contribute nothing, so if none has one the URL is refused.
    for (const auto& grant : grants) {
        if (!grant.scope_id) continue;
        for (const auto& pattern : url_patterns_locked(*grant.scope_id, true))
            if (pattern.matches(*parsed)) return fail(url_refusal(url));
        for (const auto& pattern : url_patterns_locked(*grant.scope_id, false))
            if (pattern.matches(*parsed)) allowed = true;
    }
    if (!allowed) return fail(url_refusal(url));
    return parsed;
}

// No id selects the global "fs" rules, and an id selects that command's own. If neither exists the
// scope stays empty and allows nothing.
PathScope AccessAuthority::compile_path_scope(std::optional<std::uint64_t> scope_id,
                                              const DirectoryFolders& folders) const {
    PathScope scope;
    const ScopeRules* rules = nullptr;
    if (!scope_id) {
        if (auto fs = m_capability.global_scopes.find("fs"); fs != m_capability.global_scopes.end()) rules = &fs->second;
    } else if (auto command = m_capability.command_scopes.find(*scope_id); command != m_capability.command_scopes.end()) {
        rules = &command->second;
    }
    auto compile = [&](const std::optional<std::vector<nlohmann::json>>& side, std::vector<GlobPattern>& into) {
        if (!side) return;
        for (const auto& object : *side) {
            if (!object.is_object() || !object.contains("path") || !object["path"].is_string()) continue;
            std::string pattern = object["path"].get<std::string>();
            if (folders.local.empty() && pattern.starts_with("$APP")) continue;
            add_path_pattern(into, pattern, folders);
        }
    };
    if (rules) {
        compile(rules->allow, scope.allow);
        compile(rules->deny, scope.deny);
    }
    return scope;
}

// The scope is the global one plus those of the grants. The empty id stands for the global scope
// and always comes first: a grant with id 2 gives the list {none, 2}.
PathScope AccessAuthority::fs_scope(const std::vector<CommandGrant>& grants) const {
    std::vector<std::optional<std::uint64_t>> ids{std::nullopt};
    for (const auto& grant : grants)
        if (grant.scope_id) ids.push_back(grant.scope_id);

    // Scopes are parsed once, on first use; the parsing itself runs outside
    // the lock so a slow folder lookup never holds up other calls.
    std::optional<DirectoryFolders> folders;
    std::vector<std::optional<std::uint64_t>> missing;
    {
        std::lock_guard lock(m_mutex);
        // Copied under the lock so that the compilation below can use the folders after the lock
        // is released.
        folders = m_folders;
        for (const auto& id : ids)
            if (!m_path_cache.contains(id)) missing.push_back(id);
    }
    std::vector<std::pair<std::optional<std::uint64_t>, PathScope>> compiled;
    if (!missing.empty()) {
        // Without the user's folders the variables name nothing: the scope
        // then admits nothing by right of the capability.
        if (!folders) {
            auto current = DirectoryFolders::current();
            folders = current ? *current : DirectoryFolders{};
        }
        for (const auto& id : missing) compiled.emplace_back(id, compile_path_scope(id, *folders));
    }

    std::lock_guard lock(m_mutex);
    // Another call may have stored its folders while the lock was free; the first ones stored are
    // kept.
    if (!m_folders && folders) m_folders = folders;
    // try_emplace leaves an existing entry alone, so when two calls compile the same id the later
    // result is simply discarded.
    for (auto& [id, scope] : compiled) m_path_cache.try_emplace(id, std::move(scope));
    // Works on a copy, because the merge below would otherwise add one call's patterns to the
    // cached global scope. at() finds each id, since all were either cached before or inserted
    // just now.
    PathScope scope = m_path_cache.at(std::nullopt);
    for (std::size_t i = 1; i < ids.size(); ++i) {
        const PathScope& command = m_path_cache.at(ids[i]);
        scope.allow.insert(scope.allow.end(), command.allow.begin(), command.allow.end());
        // Denials are pooled like the allowed patterns, so a path denied by one scope is forbidden
        // even where another scope allows it.
        scope.deny.insert(scope.deny.end(), command.deny.begin(), command.deny.end());
    }
    return scope;
}
