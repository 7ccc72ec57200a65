/*
 * Builds the permissions and permission sets of each namespace from compact string tables, and
 * expands a permission reference into the commands and scopes it stands for.
 * build_permission_catalog makes the manifests one by one: first the regular pairs, then the
 * exceptions, and for the file system the scopes and sets on top. expand_permission starts an
 * Expander that walks sets recursively down to single permissions, appending to one shared result.
 * That result points into the catalog, so the catalog must stay alive and unchanged while an
 * expansion is in use.
 */
#include "context/permission_catalog.hpp"

#include <array>
#include <cctype>

// How the catalog is laid down. Most of it follows one rule: every command c
// of a namespace has the pair "allow-" + h (allows c) and "deny-" + h (denies
// c), h being c with "_" turned into "-". So each namespace below lists its
// commands once, split into the members of its default set (in the set's
// stored order) and the commands in no set; the pairs and the default set are
// derived from that. Only what departs from the rule is written out: the
// dialog's ask/confirm pairs, the two file-system permissions that allow more
// than one command, the file-system command lists, its directory scopes
// (derived from the folder words), the web-view data permissions with their
// platforms, and the sets.

namespace {

// The command lists are split at spaces by words(). Where a list runs over several literals, each
// piece but the last needs its trailing space, or the names on both sides would fuse into one
// command.
struct PairNamespace {
    std::string_view key;
    std::string_view default_commands;  // their "allow-" permissions form the default set, in this order
    std::string_view other_commands;    // in no set
};

// In catalog order; "core" (a default set alone) is built apart.
constexpr std::array<PairNamespace, 14> PAIR_NAMESPACES = {{
    {"core:app",
     "version name vantor_shell_version identifier bundle_type register_listener remove_listener supports_multiple_windows",
     "app_hide app_show default_window_icon exit fetch_data_store_identifiers remove_data_store set_app_theme "
     "set_dock_visibility"},
    {"core:event", "listen unlisten emit emit_to", ""},
    {"core:image", "new from_bytes from_path rgba size", ""},
    {"core:menu",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu set_as_window_menu "
     "text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp "
     "is_checked set_checked set_icon",
     ""},
    {"core:path", "resolve_directory resolve normalize join dirname extname basename is_absolute", ""},
    {"core:resources", "close", ""},
    {"core:tray",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
     "set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click",
     ""},
    {"core:webview", "get_all_webviews webview_position webview_size internal_toggle_devtools",
     "clear_all_browsing_data create_webview create_webview_window print reparent set_webview_auto_resize "
     "set_webview_background_color set_webview_focus set_webview_position set_webview_size set_webview_zoom "
     "webview_close webview_hide webview_show"},
    {"core:window",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen is_minimized "
     "is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable is_closable is_visible "
     "is_enabled title current_monitor primary_monitor monitor_from_point available_monitors cursor_position theme "
     "is_always_on_top activity_name scene_identifier internal_toggle_maximize",
     "center close create destroy hide maximize minimize request_user_attention set_always_on_bottom "
     "set_always_on_top set_background_color set_badge_count set_badge_label set_closable set_content_protected "
     "set_cursor_grab set_cursor_icon set_cursor_position set_cursor_visible set_decorations set_effects set_enabled "
     "set_focus set_focusable set_fullscreen set_fullscreen_on_monitor set_icon set_ignore_cursor_events "
     "set_max_size set_maximizable set_min_size set_minimizable set_overlay_icon set_position set_progress_bar "
     "set_resizable set_shadow set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme "
     "set_title set_title_bar_style set_visible_on_all_workspaces show start_dragging start_resize_dragging "
     "toggle_maximize unmaximize unminimize"},
    {"dialog", "message save open", "retain_picked_folders"},
    // The file-system default set holds named sets, not command permissions.
    {"fs", "",
     "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
     "read_text_file_lines read_text_file_lines_next remove rename seek size start_accessing_security_scoped_resource "
     "stat stop_accessing_security_scoped_resource truncate unwatch watch write write_file write_text_file"},
    {"http", "fetch fetch_cancel fetch_send fetch_read_body fetch_cancel_body", ""},
    {"os", "arch exe_extension family locale os_type platform version", "hostname"},
    {"shell", "open", "execute kill spawn stdin_write"},
}};

// These members carry their namespace because a bare one would be looked up in core itself. Their
// order is the order in which an expansion of core:default lists its permissions.
constexpr std::array<std::string_view, 9> CORE_DEFAULT = {
    "core:path:default",    "core:event:default", "core:window:default",
    "core:webview:default", "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default", "core:tray:default"};

// Permissions whose identifiers name no command of their own, each with the
// one command it allows or denies.
struct ExtraPair {
    // Must equal a PairNamespace key; an entry whose key matches none is skipped without an error.
    std::string_view key;
    std::string_view name;     // hyphenated part of "allow-"/"deny-" + name
    std::string_view command;  // allowed by the first, denied by the second
};
// allow-ask and allow-confirm both allow message, so granting either one opens the same command as
// allow-message. Neither joins the dialog default set, which is built from default_commands alone.
constexpr std::array<ExtraPair, 2> EXTRA_PAIRS = {{{"dialog", "ask", "message"}, {"dialog", "confirm", "message"}}};

// "allow-" permissions that allow more than their own command; the further
// commands follow their own one. Their "deny-" partners stay regular.
struct WiderAllow {
    std::string_view key;
    std::string_view identifier;
    std::string_view further_commands;
};
// allow-write-file ends up allowing write_file, open and write, while deny-write-file denies
// write_file alone.
constexpr std::array<WiderAllow, 2> WIDER_ALLOWS = {{
    {"fs", "allow-read-text-file-lines", "read_text_file_lines_next"},
    {"fs", "allow-write-file", "open write"},
}};

// File-system permissions that allow a list of commands and carry no scope.
struct CommandList {
    std::string_view identifier;
    std::string_view commands;
};
// The entry named scope lists no commands and gets no patterns, so it adds only its own record to
// an expansion.
constexpr std::array<CommandList, 7> FS_COMMAND_LISTS = {{
    {"read-all",
     "read_dir read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat "
     "fstat exists watch unwatch"},
    {"read-dirs", "read_dir stat lstat fstat exists"},
    {"read-files",
     "read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat fstat exists"},
    {"read-meta", "read_dir stat lstat fstat exists size"},
    {"scope", ""},
    {"write-all", "mkdir create copy_file remove rename truncate ftruncate write write_file write_text_file"},
    {"write-files", "create copy_file remove rename truncate ftruncate write write_file write_text_file"},
}};

// The folder words of the directory scopes. Each stands for the variable "$"
// + the word in capitals, except "app", which stands for the five
// application folders in the order below.
constexpr std::array<std::string_view, 25> FOLDER_WORDS = {
    "app",     "appcache", "appconfig", "appdata",  "applocaldata", "applog",   "audio",   "cache",    "config",
    "data",    "desktop",  "document",  "download", "exe",          "font",     "home",    "localdata", "log",
    "picture", "public",   "resource",  "runtime",  "temp",         "template", "video"};
constexpr std::array<std::string_view, 5> APP_FOLDER_VARIABLES = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA",
                                                                  "$APPCACHE", "$APPLOG"};

// Deny-side patterns of the embedded web view's own data, by platform.
struct WebviewData {
    std::string_view identifier;
    Platform platform;
    std::string_view patterns;
};
// Both entries are in the catalog whatever the platform; Expander::add filters them during an
// expansion.
constexpr std::array<WebviewData, 2> WEBVIEW_DATA = {{
    {"deny-webview-data-linux", Platform::Linux,
     "$APPLOCALDATA/CacheStorage/** $APPLOCALDATA/cookies $APPLOCALDATA/hsts-storage.sqlite "
     "$APPLOCALDATA/serviceworkers/** $APPLOCALDATA/WebKitCache/** $APPLOCALDATA/databases/** "
     "$APPLOCALDATA/localstorage/** $APPLOCALDATA/mediakeys/** $APPLOCALDATA/storage/**"},
    {"deny-webview-data-windows", Platform::Windows, "$APPLOCALDATA/EBWebView/**"},
}};

// The folder sets: for every folder word, what may be done (a command list)
// paired with where (one of the word's three directory scopes).
struct FolderSetKind {
    std::string_view suffix;        // allow-<word><suffix>
    std::string_view command_list;  // first member
    std::string_view scope_suffix;  // second member: scope-<word><scope_suffix>
};
// For the word home, the -meta row makes allow-home-meta from read-meta and scope-home-index, and
// the -read row makes allow-home-read from read-all and scope-home. The scope suffixes must match
// those in insert_directory_scopes and the first members the identifiers in FS_COMMAND_LISTS,
// since members are plain text that is resolved only on expansion.
constexpr std::array<FolderSetKind, 6> FOLDER_SET_KINDS = {{
    {"-meta", "read-meta", "-index"},
    {"-meta-recursive", "read-meta", "-recursive"},
    {"-read", "read-all", ""},
    {"-read-recursive", "read-all", "-recursive"},
    {"-write", "write-all", ""},
    {"-write-recursive", "write-all", "-recursive"},
}};

struct GeneralSet {
    std::string_view identifier;
    std::string_view members;
};
constexpr std::array<GeneralSet, 3> FS_GENERAL_SETS = {{
    {"create-app-specific-dirs", "allow-mkdir scope-app-index"},
    {"deny-default", "deny-webview-data-linux deny-webview-data-windows"},
    {"read-app-specific-dirs-recursive",
     "allow-read-dir allow-read-file allow-read-text-file allow-read-text-file-lines "
     "allow-read-text-file-lines-next allow-exists scope-app-recursive"},
}};
// Expanded for Linux this reaches ten permissions: allow-mkdir, scope-app-index, five read
// permissions, allow-exists, scope-app-recursive and deny-webview-data-linux.
// read_text_file_lines_next is then listed as allowed twice, through its own permission and
// through allow-read-text-file-lines.
constexpr std::string_view FS_DEFAULT = "create-app-specific-dirs read-app-specific-dirs-recursive deny-default";

// Runs of spaces yield no empty words and an empty text gives an empty list, which is what the
// empty command fields in the tables rely on.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string hyphenated(std::string_view command) {
    std::string out(command);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

nlohmann::json path_object(std::string_view pattern) {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = pattern;
    return object;
}

std::vector<nlohmann::json> path_objects(const std::vector<std::string>& patterns) {
    std::vector<nlohmann::json> objects;
    objects.reserve(patterns.size());
    for (const auto& pattern : patterns) objects.push_back(path_object(pattern));
    return objects;
}

PermissionSetEntry make_set(std::string identifier, std::vector<std::string> members) {
    return PermissionSetEntry{std::move(identifier), "", std::move(members)};
}

// The key is copied first so that the entry keeps its own identifier when it is moved in. A later
// entry with the same identifier replaces the earlier one in full.
void insert(PermissionManifest& manifest, PermissionEntry entry) {
    std::string key = entry.identifier;
    manifest.permissions.insert_or_assign(std::move(key), std::move(entry));
}

// name goes into the identifiers and command into the lists, which is what lets ask stand for
// message. The name read-dir with the command read_dir gives allow-read-dir and deny-read-dir,
// both about read_dir.
void insert_pair(PermissionManifest& manifest, std::string_view name, std::string_view command) {
    PermissionEntry allow;
    allow.identifier = "allow-" + std::string(name);
    allow.commands_allowed.emplace_back(command);
    PermissionEntry deny;
    deny.identifier = "deny-" + std::string(name);
    deny.commands_denied.emplace_back(command);
    insert(manifest, std::move(allow));
    insert(manifest, std::move(deny));
}

std::vector<std::string> folder_variables(std::string_view word) {
    if (word == "app") return {APP_FOLDER_VARIABLES.begin(), APP_FOLDER_VARIABLES.end()};
    std::string variable = "$";
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char. appdata becomes $APPDATA.
    for (char c : word) variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {variable};
}

// The directory scopes of one folder word: the folder itself ("-index"), with
// its direct entries (no suffix) or with everything below it ("-recursive").
void insert_directory_scopes(PermissionManifest& manifest, std::string_view word) {
    struct Kind {
        std::string_view suffix;
        std::string_view below;  // empty: the folder alone
    };
    constexpr std::array<Kind, 3> KINDS = {{{"", "/*"}, {"-index", ""}, {"-recursive", "/**"}}};
    for (const auto& kind : KINDS) {
        std::vector<std::string> patterns;
        for (const auto& variable : folder_variables(word)) {
            patterns.push_back(variable);
            if (!kind.below.empty()) patterns.push_back(variable + std::string(kind.below));
        }
        PermissionEntry entry;
        entry.identifier = "scope-" + std::string(word) + std::string(kind.suffix);
        entry.scope.allow = path_objects(patterns);
        insert(manifest, std::move(entry));
    }
}

void add_file_system_records(PermissionManifest& manifest) {
    for (const auto& list : FS_COMMAND_LISTS) {
        PermissionEntry entry;
        entry.identifier = list.identifier;
        entry.commands_allowed = words(list.commands);
        insert(manifest, std::move(entry));
    }
    for (std::string_view word : FOLDER_WORDS) insert_directory_scopes(manifest, word);
    for (const auto& data : WEBVIEW_DATA) {
        PermissionEntry entry;
        entry.identifier = data.identifier;
        // Only the deny side of the scope is filled, and these entries neither allow nor deny a
        // command.
        entry.scope.deny = path_objects(words(data.patterns));
        entry.platforms = std::vector<Platform>{data.platform};
        insert(manifest, std::move(entry));
    }
    for (std::string_view word : FOLDER_WORDS)
        for (const auto& kind : FOLDER_SET_KINDS) {
            // The 25 words and six kinds make 150 sets. Their members are stored as names and not
            // checked here; a misspelt one would show only when expand_permission fails on it.
            std::string id = "allow-" + std::string(word) + std::string(kind.suffix);
            manifest.permission_sets.insert_or_assign(
                id, make_set(id, {std::string(kind.command_list),
                                  "scope-" + std::string(word) + std::string(kind.scope_suffix)}));
        }
    for (const auto& set : FS_GENERAL_SETS)
        manifest.permission_sets.insert_or_assign(std::string(set.identifier),
                                                  make_set(std::string(set.identifier), words(set.members)));
    // Replaces the empty default set that build_pair_manifest made, since fs has no
    // default_commands.
    manifest.default_set = make_set("default", words(FS_DEFAULT));
}

PermissionManifest build_pair_manifest(const PairNamespace& space) {
    PermissionManifest manifest;
    std::vector<std::string> members;
    for (const auto& command : words(space.default_commands)) {
        insert_pair(manifest, hyphenated(command), command);
        members.push_back("allow-" + hyphenated(command));
    }
    // These get their pairs as well but stay out of the default set, so a grant of the default
    // does not include them.
    for (const auto& command : words(space.other_commands)) insert_pair(manifest, hyphenated(command), command);
    for (const auto& extra : EXTRA_PAIRS)
        if (extra.key == space.key) insert_pair(manifest, extra.name, extra.command);
    // Must come after the loops that make the pairs, because at() throws on a missing identifier.
    // For fs, allow-read-text-file-lines then allows read_text_file_lines followed by
    // read_text_file_lines_next.
    for (const auto& wider : WIDER_ALLOWS)
        if (wider.key == space.key)
            for (auto& command : words(wider.further_commands))
                manifest.permissions.at(std::string(wider.identifier)).commands_allowed.push_back(std::move(command));
    manifest.default_set = make_set("default", std::move(members));
    return manifest;
}

}  // namespace

PermissionCatalog build_permission_catalog() {
    PermissionCatalog catalog;
    PermissionManifest core;
    core.default_set = make_set("default", {CORE_DEFAULT.begin(), CORE_DEFAULT.end()});
    catalog.insert_or_assign("core", std::move(core));
    for (const auto& space : PAIR_NAMESPACES) {
        PermissionManifest manifest = build_pair_manifest(space);
        // Adds to the regular pairs already made, some of which the file-system sets name as
        // members, such as allow-mkdir.
        if (space.key == "fs") add_file_system_records(manifest);
        catalog.insert_or_assign(std::string(space.key), std::move(manifest));
    }
    return catalog;
}

std::optional<std::pair<std::string_view, std::string_view>> split_permission_reference(std::string_view reference) {
    std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Both halves are views into reference, so its text must outlive them. An empty half is not
    // refused here; it fails the later lookup in the catalog.
    return std::pair{reference.substr(0, colon), reference.substr(colon + 1)};
}

namespace {

// Carries one expansion: out gathers results across the recursion, and open_sets is the path of
// sets from the starting reference down to the current one. After a failure the object must not be
// reused, since open_sets is not unwound.
struct Expander {
    const PermissionCatalog& catalog;
    Platform platform;
    PermissionExpansion out;
    std::vector<std::pair<std::string_view, std::string_view>> open_sets;  // guards against a set reaching itself

    Status expand(std::string_view space, std::string_view identifier) {
        auto manifest = catalog.find(std::string(space));
        if (manifest == catalog.end()) return unknown(space, identifier);
        const PermissionManifest& found = manifest->second;
        // Permissions are looked up before sets, so a permission hides a set with the same
        // identifier in its namespace.
        if (auto entry = found.permissions.find(std::string(identifier)); entry != found.permissions.end()) {
            // The map's own key is passed instead of space, because the result keeps the view and
            // the caller's reference text may be gone by then.
            add(manifest->first, entry->second);
            return {};
        }
        const PermissionSetEntry* set = nullptr;
        if (identifier == "default" && found.default_set) set = &*found.default_set;
        // This test runs second, so a named set called default would take precedence over
        // default_set.
        if (auto named = found.permission_sets.find(std::string(identifier)); named != found.permission_sets.end())
            set = &named->second;
        if (!set) return unknown(space, identifier);
        // Only sets still being expanded are compared. A set reached twice by separate branches is
        // expanded twice, while one reached from inside itself would recurse without end.
        for (const auto& open : open_sets)
            if (open.first == space && open.second == identifier)
                return fail("permission set " + std::string(space) + ":" + std::string(identifier) +
                            " contains itself");
        open_sets.emplace_back(space, identifier);
        for (const auto& member : set->members) {
            auto reference = split_permission_reference(member);
            // A member with a colon goes to the namespace it names, a bare one stays in the
            // current manifest: from core:default, core:path:default moves to core:path, where its
            // member allow-resolve is found directly.
            Status status = reference ? expand(reference->first, reference->second) : expand(manifest->first, member);
            if (!status) return status;
        }
        open_sets.pop_back();
        return {};
    }

    void add(std::string_view space, const PermissionEntry& entry) {
        if (entry.platforms) {
            bool here = false;
            // A present but empty list matches no platform, so such an entry would be dropped.
            for (Platform p : *entry.platforms) here = here || p == platform;
            if (!here) return;
        }
        // Keeps the address of the catalog's entry, so the argument must be a reference into the
        // map and never a temporary.
        out.permissions.push_back(ExpandedPermission{space, &entry});
        // Each command is paired with its namespace because names repeat between them: dialog, fs
        // and shell all have an open.
        for (const auto& command : entry.commands_allowed) out.allowed.emplace_back(space, command);
        for (const auto& command : entry.commands_denied) out.denied.emplace_back(space, command);
        // Patterns of the reached permissions are pooled into one allow list and one deny list, no
        // longer tied to the permission they came from.
        if (entry.scope.allow) out.scope_allow.insert(out.scope_allow.end(), entry.scope.allow->begin(), entry.scope.allow->end());
        if (entry.scope.deny) out.scope_deny.insert(out.scope_deny.end(), entry.scope.deny->begin(), entry.scope.deny->end());
    }

    static Status unknown(std::string_view space, std::string_view identifier) {
        return fail("unknown permission " + std::string(space) + ":" + std::string(identifier));
    }
};

}  // namespace

Result<PermissionExpansion> expand_permission(const PermissionCatalog& catalog, std::string_view reference,
                                              Platform platform) {
    auto split = split_permission_reference(reference);
    if (!split) return fail("permission reference without a namespace: " + std::string(reference));
    Expander expander{catalog, platform, {}, {}};
    if (Status status = expander.expand(split->first, split->second); !status) return fail(status.error());
    // A member of a local object is not moved implicitly on return; without the explicit move the
    // collected lists would be copied.
    return std::move(expander.out);
}
