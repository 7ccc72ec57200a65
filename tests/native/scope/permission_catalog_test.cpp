/*
 * Checks the built-in permission catalog against tables of expected values, then against the
 * capability that the application carries at run time. The early tests read the catalog's records
 * directly: counts, identifiers, commands, order, scopes and set members. Later ones call
 * expand_permission, which turns a "namespace:name" reference into a flat list of permissions,
 * commands and scope objects. The last part resolves the permission list of one window through
 * those expansions into a Capability and compares it with page_capability(), as sorted or ordered
 * text lines. Every test shares one immutable catalog, so no order between tests is needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "context/app_context.hpp"
#include "context/capability.hpp"
#include "context/glob.hpp"
#include "context/permission_catalog.hpp"

namespace {

// The function-local static is built on the first call and then shared, so references and pointers
// taken from it stay valid across calls and tests. Returning it const keeps one test from changing
// what another sees, which matters because map access through operator[] could otherwise insert an
// empty namespace.
const PermissionCatalog& catalog() {
    static const PermissionCatalog built = build_permission_catalog();
    return built;
}

// Collects keys in iteration order without sorting them, so comparing the result with an expected
// list checks the order as well as the content. It accepts any map-like container, which lets the
// catalog, the permissions and the named sets share it.
std::vector<std::string> keys_of(const auto& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

// Turns scope objects into text so that a failed comparison prints readable JSON. An absent side
// and a present but empty side both give an empty vector, so a test that must tell them apart has
// to check has_value() as well.
std::vector<std::string> dumps(const std::optional<std::vector<nlohmann::json>>& side) {
    std::vector<std::string> out;
    if (side)
        for (const auto& object : *side) out.push_back(object.dump());
    return out;
}

// Builds expected values in the same text form that dumps() produces: "$LOG" becomes
// {"path":"$LOG"}. The double braces matter, since the inner pair is read as a key and its value,
// giving an object with one member.
std::vector<std::string> paths(std::initializer_list<const char*> patterns) {
    std::vector<std::string> out;
    for (const char* pattern : patterns) out.push_back(nlohmann::json{{"path", pattern}}.dump());
    return out;
}

// Takes the union of the allowed and denied commands, because a command is normally named by at
// least two permissions. In the dialog namespace `message` is named by six of them, the allow and
// deny forms of ask, confirm and message, yet it counts once; that is how 12 permissions yield 4
// commands.
std::size_t distinct_commands(const PermissionManifest& manifest) {
    std::set<std::string> commands;
    for (const auto& [id, entry] : manifest.permissions) {
        commands.insert(entry.commands_allowed.begin(), entry.commands_allowed.end());
        commands.insert(entry.commands_denied.begin(), entry.commands_denied.end());
    }
    return commands.size();
}

// Outside fs and dialog a namespace has two permissions per command, as with core:window and its
// 79 commands and 158 permissions. The fs namespace departs from this with 138 permissions for 27
// commands, since it also has bundles such as "read-all" and permissions that carry just a scope.
// A new command therefore usually changes a table row and the totals below.
TEST(PermissionCatalog, NamespacesWithTheirCounts) {
    struct Case {
        const char* key;
        std::size_t commands, permissions, named_sets, default_members;
    };
    // In catalog order.
    const Case cases[] = {
        {"core", 0, 0, 0, 9},          {"core:app", 16, 32, 0, 8},      {"core:event", 4, 8, 0, 4},
        {"core:image", 5, 10, 0, 5},   {"core:menu", 22, 44, 0, 22},    {"core:path", 8, 16, 0, 8},
        {"core:resources", 1, 2, 0, 1}, {"core:tray", 12, 24, 0, 12},   {"core:webview", 18, 36, 0, 4},
        {"core:window", 79, 158, 0, 28}, {"dialog", 4, 12, 0, 3},       {"fs", 27, 138, 153, 3},
        {"http", 5, 10, 0, 5},         {"os", 8, 16, 0, 7},             {"shell", 5, 10, 0, 1},
    };
    std::vector<std::string> expected_keys;
    // The totals are summed from the catalog and not from the table, so a row and the final
    // literals have to be updated together when the catalog changes.
    std::size_t commands = 0, permissions = 0, sets = 0, members = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        expected_keys.push_back(c.key);
        ASSERT_TRUE(catalog().contains(c.key));
        const PermissionManifest& manifest = catalog().at(c.key);
        EXPECT_EQ(distinct_commands(manifest), c.commands);
        EXPECT_EQ(manifest.permissions.size(), c.permissions);
        EXPECT_EQ(manifest.permission_sets.size(), c.named_sets);
        // A fatal check is needed here because the next line dereferences default_set; the same
        // holds for the lookup by key above it.
        ASSERT_TRUE(manifest.default_set);
        EXPECT_EQ(manifest.default_set->members.size(), c.default_members);
        commands += distinct_commands(manifest);
        permissions += manifest.permissions.size();
        sets += manifest.permission_sets.size();
        members += manifest.default_set->members.size();
    }
    // The loop looks up expected namespaces and would not notice an additional one. Comparing the
    // whole key list catches that, and also fixes the order, with "core" ahead of "core:app".
    EXPECT_EQ(keys_of(catalog()), expected_keys);
    EXPECT_EQ(commands, 214u);
    EXPECT_EQ(permissions, 516u);
    EXPECT_EQ(sets, 153u);
    EXPECT_EQ(members, 120u);
}

// Walks every record for rules that hold across namespaces. The identifier stored in a record must
// repeat its map key, and a permission and a named set of one namespace may not share an
// identifier, so a name inside a namespace points to one record at most. "default" is reserved for
// the separate default_set field and must appear in neither map.
TEST(PermissionCatalog, RecordInvariants) {
    std::size_t limited = 0;
    for (const auto& [key, manifest] : catalog()) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(manifest.global_scope_schema);
        ASSERT_TRUE(manifest.default_set);
        EXPECT_EQ(manifest.default_set->identifier, "default");
        EXPECT_EQ(manifest.default_set->description, "");
        EXPECT_FALSE(manifest.permissions.contains("default"));
        EXPECT_FALSE(manifest.permission_sets.contains("default"));
        for (const auto& [id, entry] : manifest.permissions) {
            SCOPED_TRACE(id);
            EXPECT_EQ(entry.identifier, id);
            EXPECT_FALSE(entry.description);
            EXPECT_FALSE(entry.version);
            EXPECT_FALSE(manifest.permission_sets.contains(id));
            // Counts the permissions restricted to certain platforms. The two expected are
            // "deny-webview-data-linux" and "deny-webview-data-windows" of fs, whose exact
            // platforms are checked in FileSystemScopes.
            if (entry.platforms) ++limited;
        }
        for (const auto& [id, set] : manifest.permission_sets) {
            SCOPED_TRACE(id);
            EXPECT_EQ(set.identifier, id);
            EXPECT_EQ(set.description, "");
        }
        // No default set holds a deny- permission ("deny-default" of fs is a set).
        for (const auto& member : manifest.default_set->members)
            if (manifest.permissions.contains(member)) EXPECT_FALSE(member.starts_with("deny-")) << member;
    }
    EXPECT_EQ(limited, 2u);
}

// Outside "core" and "fs" every permission follows the pair rule: "allow-" or
// "deny-" and the hyphenated name of the one command it allows or denies,
// with no scope and no platform. The dialog's ask/confirm pairs are the one
// departure: they name `message`.
TEST(PermissionCatalog, CommandPairs) {
    for (const auto& [key, manifest] : catalog()) {
        // "core" has no permissions of its own, just a default set that refers to other
        // namespaces, and fs has bundles and scope permissions that the pair rule does not cover.
        if (key == "core" || key == "fs") continue;
        SCOPED_TRACE(key);
        std::size_t allows = 0, denies = 0;
        for (const auto& [id, entry] : manifest.permissions) {
            SCOPED_TRACE(id);
            EXPECT_FALSE(entry.scope.allow);
            EXPECT_FALSE(entry.scope.deny);
            EXPECT_FALSE(entry.platforms);
            bool allow = id.starts_with("allow-");
            ASSERT_TRUE(allow || id.starts_with("deny-"));
            // Picks the list that the prefix promises as `named` and the opposite one as `other`,
            // so one set of checks serves both kinds. The size check is fatal because named[0] is
            // read right after it.
            const auto& named = allow ? entry.commands_allowed : entry.commands_denied;
            const auto& other = allow ? entry.commands_denied : entry.commands_allowed;
            ASSERT_EQ(named.size(), 1u);
            EXPECT_TRUE(other.empty());
            std::string hyphenated = named[0];
            std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
            // 6 and 5 are the lengths of "allow-" and "deny-". For "deny-set-title" the name is
            // "set-title", which must equal the command `set_title` once its underscores are
            // turned into hyphens.
            std::string name = id.substr(allow ? 6 : 5);
            if (key == "dialog" && (name == "ask" || name == "confirm"))
                EXPECT_EQ(named[0], "message");
            else
                EXPECT_EQ(name, hyphenated);
            // Every allow- has its deny- partner and the reverse.
            EXPECT_TRUE(manifest.permissions.contains((allow ? "deny-" : "allow-") + name));
            (allow ? allows : denies)++;
        }
        EXPECT_EQ(allows, denies);
    }
}

// Pins entries whose commands cannot be derived from their identifier, and identifiers that recur
// in several namespaces. An allow and its deny need not mirror each other: "allow-write-file" of
// fs also allows `open` and `write`, while "deny-write-file" denies `write_file` alone. The
// command lists are compared as vectors, so their stored order counts too.
TEST(PermissionCatalog, IrregularAndSameNamedEntries) {
    struct Case {
        const char* manifest;
        const char* identifier;
        std::vector<std::string> allowed;
        std::vector<std::string> denied;
    };
    const Case cases[] = {
        {"dialog", "allow-ask", {"message"}, {}},
        {"dialog", "allow-confirm", {"message"}, {}},
        {"dialog", "allow-message", {"message"}, {}},
        {"dialog", "deny-ask", {}, {"message"}},
        {"dialog", "deny-confirm", {}, {"message"}},
        {"dialog", "allow-open", {"open"}, {}},
        {"shell", "allow-open", {"open"}, {}},
        {"fs", "allow-open", {"open"}, {}},
        {"fs", "allow-write-file", {"write_file", "open", "write"}, {}},
        {"fs", "deny-write-file", {}, {"write_file"}},
        {"fs", "allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}},
        {"fs", "deny-read-text-file-lines", {}, {"read_text_file_lines"}},
        {"fs", "allow-read-text-file-lines-next", {"read_text_file_lines_next"}, {}},
        {"fs", "allow-start-accessing-security-scoped-resource", {"start_accessing_security_scoped_resource"}, {}},
        {"fs", "deny-stop-accessing-security-scoped-resource", {}, {"stop_accessing_security_scoped_resource"}},
        {"fs", "deny-write-text-file", {}, {"write_text_file"}},
        {"fs", "read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}},
        {"fs", "read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}, {}},
        {"fs",
         "read-all",
         {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"},
         {}},
        {"fs",
         "write-all",
         {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
          "write_text_file"},
         {}},
        {"fs", "scope", {}, {}},
        {"core:app", "allow-exit", {"exit"}, {}},
        {"core:menu", "allow-set-icon", {"set_icon"}, {}},
        {"core:tray", "allow-set-icon", {"set_icon"}, {}},
        {"core:window", "deny-set-title", {}, {"set_title"}},
        {"os", "allow-hostname", {"hostname"}, {}},
        {"os", "allow-version", {"version"}, {}},
        {"core:app", "allow-version", {"version"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.manifest) + ":" + c.identifier);
        const auto& permissions = catalog().at(c.manifest).permissions;
        ASSERT_TRUE(permissions.contains(c.identifier));
        const PermissionEntry& entry = permissions.at(c.identifier);
        EXPECT_EQ(entry.commands_allowed, c.allowed);
        EXPECT_EQ(entry.commands_denied, c.denied);
    }
    // Each manifest finds only its own entries of a shared name.
    EXPECT_FALSE(catalog().at("core:image").permissions.contains("allow-set-icon"));
    // The lookup goes through one manifest at a time, so the fs entry of this name must not show
    // up under dialog.
    EXPECT_FALSE(catalog().at("dialog").permissions.contains("allow-write-file"));
}

// Iteration runs in byte order of the identifier: "-" sorts before every
// letter, and "allow-" before "deny-".
TEST(PermissionCatalog, KeyOrder) {
    struct Case {
        const char* manifest;
        bool sets;            // the named sets instead of the permissions
        const char* first;    // nullptr: not checked
        const char* last;
        std::vector<std::string> run;  // must appear as consecutive entries
    };
    // The rows with a run cover places where a shorter name followed by "-" meets a longer name.
    // "scope-app-recursive" comes before "scope-appcache" because at the first difference "-" is
    // compared with "c"; likewise "scope-temp-recursive" precedes "scope-template". A locale-aware
    // or hyphen-ignoring comparison would put these the other way round.
    const Case cases[] = {
        {"core:menu", false, "allow-append", "deny-text", {}},
        {"core:tray", false, nullptr, nullptr,
         {"allow-set-icon", "allow-set-icon-as-template", "allow-set-icon-with-as-template"}},
        {"core:window", false, "allow-activity-name", "deny-unminimize", {}},
        {"core:resources", false, "allow-close", "deny-close", {}},
        // The shell's own version query stands between these two commands.
        {"core:app", false, nullptr, nullptr,
         {"allow-supports-multiple-windows", "allow-vantor-shell-version", "allow-version"}},
        {"core:app", false, nullptr, nullptr,
         {"deny-supports-multiple-windows", "deny-vantor-shell-version", "deny-version"}},
        {"dialog", false, "allow-ask", "deny-save", {"allow-ask", "allow-confirm", "allow-message"}},
        {"fs", false, "allow-copy-file", "write-files", {"allow-write-text-file", "deny-copy-file"}},
        {"fs", false, nullptr, nullptr,
         {"deny-watch", "deny-webview-data-linux", "deny-webview-data-windows", "deny-write", "deny-write-file",
          "deny-write-text-file", "read-all", "read-dirs", "read-files", "read-meta", "scope", "scope-app",
          "scope-app-index", "scope-app-recursive", "scope-appcache"}},
        {"fs", false, nullptr, nullptr, {"scope-data-recursive", "scope-desktop"}},
        {"fs", false, nullptr, nullptr, {"scope-temp-recursive", "scope-template"}},
        {"fs", false, nullptr, nullptr, {"scope-video-recursive", "write-all", "write-files"}},
        {"fs", true, "allow-app-meta", "read-app-specific-dirs-recursive",
         {"allow-app-write-recursive", "allow-appcache-meta"}},
        {"fs", true, nullptr, nullptr, {"allow-temp-write-recursive", "allow-template-meta"}},
        {"fs", true, nullptr, nullptr,
         {"allow-video-write-recursive", "create-app-specific-dirs", "deny-default",
          "read-app-specific-dirs-recursive"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest + std::string(c.sets ? " sets" : " permissions"));
        const auto& manifest = catalog().at(c.manifest);
        auto keys = c.sets ? keys_of(manifest.permission_sets) : keys_of(manifest.permissions);
        // front() and back() are undefined on an empty vector, so an empty key list has to end the
        // test here.
        ASSERT_FALSE(keys.empty());
        if (c.first) EXPECT_EQ(keys.front(), c.first);
        if (c.last) EXPECT_EQ(keys.back(), c.last);
        // Rows that check just the ends have an empty run, and c.run.front() below must not be
        // evaluated for them.
        if (c.run.empty()) continue;
        auto at = std::find(keys.begin(), keys.end(), c.run.front());
        ASSERT_NE(at, keys.end()) << c.run.front();
        // The slice is cut at the end of the keys. If the run has four entries and two keys
        // remain, two are copied and the comparison fails with a readable difference, where an
        // unclamped range would read past the end.
        std::vector<std::string> found(at, at + std::min<std::ptrdiff_t>(keys.end() - at, c.run.size()));
        EXPECT_EQ(found, c.run);
    }
}

// Unlike the map keys, set members are not sorted: dialog holds message, save, open. This order is
// visible to callers because expansion follows it; "core:path:default" stands first in core, so
// the first command of "core:default" is `resolve_directory`. Sorting the members would break both
// this test and the expansion test.
TEST(PermissionCatalog, DefaultSetsKeepTheirStoredOrder) {
    struct Case {
        const char* manifest;
        std::vector<std::string> members;
    };
    const Case cases[] = {
        {"core",
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
          "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
        {"dialog", {"allow-message", "allow-save", "allow-open"}},
        {"http",
         {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body", "allow-fetch-cancel-body"}},
        {"os",
         {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type", "allow-platform",
          "allow-version"}},
        {"shell", {"allow-open"}},
        {"core:resources", {"allow-close"}},
        {"core:webview",
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
        {"core:path",
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
          "allow-extname", "allow-basename", "allow-is-absolute"}},
        {"fs", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        EXPECT_EQ(catalog().at(c.manifest).default_set->members, c.members);
    }
    // The 28 members of core:window are checked at their two ends instead of in full. The count
    // makes sure that "allow-internal-toggle-maximize" is in the default set without the similarly
    // named "allow-toggle-maximize".
    const auto& window = catalog().at("core:window").default_set->members;
    EXPECT_EQ(window.front(), "allow-get-all-windows");
    EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
    EXPECT_EQ(std::count(window.begin(), window.end(), "allow-toggle-maximize"), 0);
}

TEST(PermissionCatalog, FileSystemScopes) {
    struct Case {
        const char* identifier;
        std::optional<std::vector<std::string>> allow;
        std::optional<std::vector<std::string>> deny;
        std::optional<std::vector<Platform>> platforms;
    };
    const Case cases[] = {
        {"scope-video-index", paths({"$VIDEO"}), std::nullopt, std::nullopt},
        {"scope-audio", paths({"$AUDIO", "$AUDIO/*"}), std::nullopt, std::nullopt},
        {"scope-applocaldata-recursive", paths({"$APPLOCALDATA", "$APPLOCALDATA/**"}), std::nullopt, std::nullopt},
        {"scope-log", paths({"$LOG", "$LOG/*"}), std::nullopt, std::nullopt},
        {"scope-app-index", paths({"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}), std::nullopt,
         std::nullopt},
        {"scope-app",
         paths({"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}),
         std::nullopt, std::nullopt},
        {"scope-app-recursive",
         paths({"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**",
                "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}),
         std::nullopt, std::nullopt},
        {"deny-webview-data-windows", std::nullopt, paths({"$APPLOCALDATA/EBWebView/**"}),
         std::vector<Platform>{Platform::Windows}},
        {"deny-webview-data-linux", std::nullopt,
         paths({"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies", "$APPLOCALDATA/hsts-storage.sqlite",
                "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
                "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**", "$APPLOCALDATA/storage/**"}),
         std::vector<Platform>{Platform::Linux}},
        {"allow-mkdir", std::nullopt, std::nullopt, std::nullopt},
        {"scope", std::nullopt, std::nullopt, std::nullopt},
    };
    const auto& permissions = catalog().at("fs").permissions;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        ASSERT_TRUE(permissions.contains(c.identifier));
        const PermissionEntry& entry = permissions.at(c.identifier);
        // Presence is compared apart from the content because dumps() gives an empty vector for an
        // absent side too.
        EXPECT_EQ(entry.scope.allow.has_value(), c.allow.has_value());
        EXPECT_EQ(entry.scope.deny.has_value(), c.deny.has_value());
        if (c.allow) EXPECT_EQ(dumps(entry.scope.allow), *c.allow);
        if (c.deny) EXPECT_EQ(dumps(entry.scope.deny), *c.deny);
        EXPECT_EQ(entry.platforms, c.platforms);
        // In the listed cases a permission that carries a scope names no command. A named set
        // joins the two, for example "allow-temp-read" with "read-all" and "scope-temp", and
        // resolve_main_window relies on the same separation when it fills the global scope.
        if (entry.scope.allow || entry.scope.deny) {
            EXPECT_TRUE(entry.commands_allowed.empty());
            EXPECT_TRUE(entry.commands_denied.empty());
        }
    }
    // The totals cover the permissions that the table leaves out. The three scope-app forms alone
    // supply 5 + 10 + 10 = 25 of the 145 allow objects, and the two web-view permissions supply 1
    // + 9 = 10 deny objects. The bare "scope" lacks the hyphen and so is not among the 75
    // directory scopes.
    std::size_t allow = 0, deny = 0, directory_scopes = 0;
    for (const auto& [id, entry] : permissions) {
        allow += dumps(entry.scope.allow).size();
        deny += dumps(entry.scope.deny).size();
        if (id.starts_with("scope-")) ++directory_scopes;
    }
    EXPECT_EQ(directory_scopes, 75u);
    EXPECT_EQ(allow, 145u);
    EXPECT_EQ(deny, 10u);
}

// Most listed sets pair one bundle of commands with one directory scope, and their member order is
// part of the check. Sets written as "-meta" use the "-index" scope, so they reach the directory
// itself, whereas "-meta-recursive" uses the recursive scope.
TEST(PermissionCatalog, FileSystemNamedSets) {
    struct Case {
        const char* identifier;
        std::vector<std::string> members;
    };
    const Case cases[] = {
        {"allow-desktop-read-recursive", {"read-all", "scope-desktop-recursive"}},
        {"allow-app-meta", {"read-meta", "scope-app-index"}},
        {"allow-audio-meta-recursive", {"read-meta", "scope-audio-recursive"}},
        {"allow-video-write", {"write-all", "scope-video"}},
        {"allow-home-write-recursive", {"write-all", "scope-home-recursive"}},
        {"allow-temp-read", {"read-all", "scope-temp"}},
        {"create-app-specific-dirs", {"allow-mkdir", "scope-app-index"}},
        {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
        {"read-app-specific-dirs-recursive",
         {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
          "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"}},
    };
    const auto& fs = catalog().at("fs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        ASSERT_TRUE(fs.permission_sets.contains(c.identifier));
        EXPECT_EQ(fs.permission_sets.at(c.identifier).members, c.members);
    }
    // These names exist as permissions, or as the default set, and must not be found among the
    // named sets.
    for (const char* permission : {"read-all", "write-files", "scope-app", "default"})
        EXPECT_FALSE(fs.permission_sets.contains(permission)) << permission;

    // Gathers the distinct members over all named sets. A member that several sets share, such as
    // "read-all", counts once, so 153 sets come down to 87 permissions. The default set is stored
    // elsewhere and is not part of this walk.
    std::set<std::string> in_a_set;
    for (const auto& [id, set] : fs.permission_sets) {
        SCOPED_TRACE(id);
        for (const auto& member : set.members) {
            EXPECT_TRUE(fs.permissions.contains(member)) << member;  // no set holds a set
            in_a_set.insert(member);
        }
    }
    EXPECT_EQ(in_a_set.size(), 87u);
    std::vector<std::string> denies;
    for (const auto& member : in_a_set)
        if (member.starts_with("deny-")) denies.push_back(member);
    // The order is fixed because in_a_set iterates in sorted order. The additional parentheses
    // keep the commas of the braced list from being taken as separators between macro arguments.
    EXPECT_EQ(denies, (std::vector<std::string>{"deny-webview-data-linux", "deny-webview-data-windows"}));
}

// A namespace may itself contain a colon, so the split has to happen at the last one:
// "core:resources:default" gives "core:resources" and "default", where the first colon would give
// "core" and "resources:default". A trailing colon still splits, with an empty name, while a
// reference without any colon gives nullopt.
TEST(PermissionCatalog, ReferencesSplitAtTheLastColon) {
    struct Case {
        const char* reference;
        std::optional<std::pair<std::string_view, std::string_view>> split;
    };
    const Case cases[] = {
        {"core:resources:default", std::pair{"core:resources", "default"}},
        {"core:default", std::pair{"core", "default"}},
        {"fs:allow-read-dir", std::pair{"fs", "allow-read-dir"}},
        {"core:window:", std::pair{"core:window", ""}},
        {"allow-read-dir", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(split_permission_reference(c.reference), c.split);
    }
}

// Every member of every set, default or named, resolves to a record of the
// catalog, on either platform.
TEST(PermissionCatalog, NoDanglingMember) {
    // Both platforms are tried because expansion leaves out permissions meant for the other one,
    // so a single pass would not reach every platform-limited record. The error text streamed
    // below is evaluated only when the check fails.
    for (Platform platform : {Platform::Windows, Platform::Linux}) {
        for (const auto& [key, manifest] : catalog()) {
            // Members may be stored as bare names, but the entry point takes a full reference, so
            // each set is addressed with its namespace in front.
            std::vector<std::string> references{key + ":default"};
            for (const auto& [id, set] : manifest.permission_sets) references.push_back(key + ":" + id);
            for (const auto& reference : references) {
                SCOPED_TRACE(reference);
                auto expansion = expand_permission(catalog(), reference, platform);
                EXPECT_TRUE(expansion) << expansion.error();
            }
        }
    }
}

// Expansion must flatten nested sets depth first in member order, without merging repeats. The 92
// commands of "core:default" are the sum of the default members of its nine namespaces: 8 + 4 + 28
// + 4 + 8 + 5 + 1 + 22 + 12.
TEST(PermissionCatalog, ExpansionKeepsOrderAndRepeats) {
    auto core = expand_permission(catalog(), "core:default", Platform::Windows);
    ASSERT_TRUE(core) << core.error();
    EXPECT_EQ(core->allowed.size(), 92u);
    EXPECT_TRUE(core->denied.empty());
    EXPECT_TRUE(core->scope_allow.empty() && core->scope_deny.empty());
    EXPECT_EQ(core->allowed.front(), (std::pair<std::string_view, std::string>{"core:path", "resolve_directory"}));
    EXPECT_EQ(core->allowed.back(), (std::pair<std::string_view, std::string>{"core:tray", "set_show_menu_on_left_click"}));

    auto dialog = expand_permission(catalog(), "dialog:default", Platform::Windows);
    ASSERT_TRUE(dialog);
    std::vector<std::string> commands;
    for (const auto& [space, command] : dialog->allowed) commands.push_back(command);
    EXPECT_EQ(commands, (std::vector<std::string>{"message", "save", "open"}));

    struct Case {
        Platform platform;
        std::vector<std::string> deny;
    };
    const Case cases[] = {
        {Platform::Windows, paths({"$APPLOCALDATA/EBWebView/**"})},
        {Platform::Linux,
         paths({"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies", "$APPLOCALDATA/hsts-storage.sqlite",
                "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
                "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**", "$APPLOCALDATA/storage/**"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform == Platform::Windows ? "windows" : "linux");
        auto fs = expand_permission(catalog(), "fs:default", c.platform);
        ASSERT_TRUE(fs) << fs.error();
        commands.clear();
        for (const auto& [space, command] : fs->allowed) commands.push_back(command);
        // `read_text_file_lines_next` appears twice because "allow-read-text-file-lines" allows it
        // together with `read_text_file_lines`, and "allow-read-text-file-lines-next" allows it
        // again. Removing duplicates during expansion would lose a grant that the comparison with
        // the run-time capability counts.
        EXPECT_EQ(commands, (std::vector<std::string>{"mkdir", "read_dir", "read_file", "read_text_file",
                                                      "read_text_file_lines", "read_text_file_lines_next",
                                                      "read_text_file_lines_next", "exists"}));
        EXPECT_TRUE(fs->denied.empty());
        // The expansion holds plain vectors, so they are copied into optionals to fit dumps(). The
        // 15 allow objects are 5 from "scope-app-index" and 10 from "scope-app-recursive";
        // directories named by both, such as "$APPDATA", are kept twice.
        std::optional<std::vector<nlohmann::json>> allow = fs->scope_allow, deny = fs->scope_deny;
        EXPECT_EQ(dumps(allow).size(), 15u);
        EXPECT_EQ(dumps(deny), c.deny);
        // The other platform's web-view permission is not among those reached.
        EXPECT_EQ(fs->permissions.back().entry->identifier,
                  c.platform == Platform::Windows ? "deny-webview-data-windows" : "deny-webview-data-linux");
    }
}

// A reference that cannot be resolved completely must fail as a whole and name the culprit. The
// small broken catalog supplies what the real one must not contain: a member that does not exist,
// a member in an unknown namespace, and a cycle from "default" to "loop" and back, which would
// recurse without end if it were not detected.
TEST(PermissionCatalog, ExpansionRefusesWhatNamesNothing) {
    PermissionCatalog broken;
    broken["x"].default_set = PermissionSetEntry{"default", "", {"loop"}};
    broken["x"].permission_sets["loop"] = PermissionSetEntry{"loop", "", {"x:default"}};
    // The member is a bare name, so it is looked up in the namespace of its own set. The expected
    // message therefore contains "x:allow-gone", not just the name as stored.
    broken["x"].permission_sets["dangling"] = PermissionSetEntry{"dangling", "", {"allow-gone"}};
    broken["x"].permission_sets["elsewhere"] = PermissionSetEntry{"elsewhere", "", {"y:default"}};
    struct Case {
        const PermissionCatalog* in;
        const char* reference;
        const char* error_names;  // text the failure must contain
    };
    // "core:app:default:" splits into the namespace "core:app:default" and an empty name, so it
    // must fail even though the same text without the last colon is valid.
    const Case cases[] = {
        {&catalog(), "fs:allow-nothing", "fs:allow-nothing"},
        {&catalog(), "nothing:default", "nothing:default"},
        {&catalog(), "core:app:default:", "core:app:default:"},
        {&catalog(), "allow-read-dir", "allow-read-dir"},
        {&broken, "x:dangling", "x:allow-gone"},
        {&broken, "x:elsewhere", "y:default"},
        {&broken, "x:default", "x:default"},  // reaches itself through "loop"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        auto expansion = expand_permission(*c.in, c.reference, Platform::Windows);
        ASSERT_FALSE(expansion);
        EXPECT_NE(expansion.error().find(c.error_names), std::string::npos) << expansion.error();
    }
}

// Every path pattern of the file-system scopes starts with a directory
// variable and compiles, once its variable is resolved, into the glob that the
// path scopes use, matching what its form promises and nothing beside it.
TEST(PermissionCatalog, PathPatternsCompileAsGlobs) {
    // The variable must equal one of these names exactly, not just begin with one, so a
    // misspelling such as "$APPDATAS" fails instead of passing as "$APPDATA" with more text.
    const std::set<std::string> variables = {
        "$APPCACHE", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPLOG", "$AUDIO",    "$CACHE",   "$CONFIG",
        "$DATA",     "$DESKTOP",   "$DOCUMENT", "$DOWNLOAD",    "$EXE",    "$FONT",     "$HOME",    "$LOCALDATA",
        "$LOG",      "$PICTURE",   "$PUBLIC",  "$RESOURCE",    "$RUNTIME", "$TEMP",     "$TEMPLATE", "$VIDEO"};
    const DirectoryFolders folders{"/home/u/.local/share/app.pexa.local", "/home/u/.config/app.pexa.local"};
    std::size_t checked = 0;
    for (const auto& [id, entry] : catalog().at("fs").permissions) {
        for (const auto* side : {&entry.scope.allow, &entry.scope.deny}) {
            if (!*side) continue;
            for (const auto& object : **side) {
                SCOPED_TRACE(id + " " + object.dump());
                // The order of these conditions matters: reading a missing key from a const JSON
                // object is undefined, so contains() has to come before object["path"].
                ASSERT_TRUE(object.is_object() && object.size() == 1 && object.contains("path") &&
                            object["path"].is_string());
                std::string pattern = object["path"];
                std::string variable = pattern.substr(0, pattern.find('/'));
                std::string rest = pattern.substr(variable.size());
                ASSERT_TRUE(variables.contains(variable));
                // The folder the variable names here, or a stand-in where it names none.
                std::string folder = "/stand-in";
                std::string compiled = glob_escape(folder) + rest;
                // Two texts are needed from here on: `compiled` is glob syntax with special
                // characters escaped, and `folder` is the plain path used to build samples, hence
                // the unescape. A variable that does not resolve to an absolute path keeps the
                // fixed folder set above, so its pattern is still compiled and matched.
                if (auto resolved = resolve_path_pattern(variable, folders); resolved && resolved->starts_with("/")) {
                    folder = glob_unescape(*resolved);
                    compiled = *resolve_path_pattern(pattern, folders);
                }
                GlobPattern glob(compiled);
                std::string sample = folder;
                for (std::size_t at = 1; at <= rest.size();) {
                    std::size_t end = rest.find('/', at);
                    if (end == std::string::npos) end = rest.size();
                    std::string component = rest.substr(at, end - at);
                    sample += "/" + (component == "**" ? std::string("a/b") : component == "*" ? "entry" : component);
                    at = end + 1;
                }
                EXPECT_TRUE(glob.matches(sample)) << compiled << " against " << sample;
                // The same below a sibling folder whose name starts like this one.
                EXPECT_FALSE(glob.matches(folder + "-beside" + sample.substr(folder.size()))) << compiled;
                // A single star must stop at one level, which is what separates the plain scopes
                // from the recursive ones.
                if (rest == "/*") EXPECT_FALSE(glob.matches(folder + "/entry/deeper")) << compiled;
                ++checked;
            }
        }
    }
    // Equals the 145 allow and 10 deny objects counted in FileSystemScopes, and proves that the
    // loops did not pass by finding nothing to check.
    EXPECT_EQ(checked, 155u);
}

// The Capability carried at run time is the resolved form of the permission
// list of window "main". Resolving that list against the catalog here, by
// the same rules, must give it back exactly: the same command keys with the
// same grants, the same command scopes and the same global scope.
struct ListedPermission {
    const char* reference;
    std::vector<const char*> urls;  // a URL scope attached to the entry
};
// The order counts, since scope ids are handed out while walking this list. The two single fs
// entries repeat commands that "fs:default" already allows; they are kept because each one adds a
// further grant under the same command key.
const ListedPermission MAIN_WINDOW_PERMISSIONS[] = {
    {"core:default", {}},
    {"dialog:default", {}},
    {"dialog:allow-retain-picked-folders", {}},
    {"fs:default", {}},
    {"fs:allow-read-dir", {}},
    {"fs:allow-read-text-file", {}},
    {"http:default", {"http://127.0.0.1:*", "http://localhost:*"}},
    {"os:default", {}},
};

// Command keys use the short plugin name, so "core:window" becomes "window", while "dialog" has no
// prefix to drop and stays unchanged.
std::string plugin_of(std::string_view space) { return std::string(space.starts_with("core:") ? space.substr(5) : space); }

// Expands each listed reference and sorts the permissions it reaches into three places: commands
// go under keys such as "plugin:dialog|open", attached URLs become numbered command scopes, and
// path objects go into a global scope per plugin. Nothing is merged, so a command reached twice
// holds two grants.
Capability resolve_main_window(Platform platform) {
    Capability resolved;
    std::uint64_t next_scope = 1;
    for (const auto& listed : MAIN_WINDOW_PERMISSIONS) {
        auto expansion = expand_permission(catalog(), listed.reference, platform);
        // A fatal gtest assertion works only in a function that returns void, so a failed
        // expansion is recorded here and then skipped, keeping the lines below from using a
        // missing value.
        EXPECT_TRUE(expansion) << expansion.error();
        if (!expansion) continue;
        for (const auto& [space, entry] : expansion->permissions) {
            std::string plugin = plugin_of(space);
            CommandGrant grant;
            if (!listed.urls.empty() && !entry->commands_allowed.empty()) {
                // Each permission that allows commands gets the next scope id.
                ScopeRules rules{std::vector<nlohmann::json>{}, std::vector<nlohmann::json>{}};
                // Both sides are created as present but empty lists, so the unused deny side is
                // later described as "[]" and not as "absent". With "http:default" the five
                // permissions receive ids 1 to 5, each with its own copy of the two URLs.
                for (const char* url : listed.urls) rules.allow->push_back(nlohmann::json{{"url", url}});
                // The id has to be set before the command loops, because each of them stores a
                // copy of `grant`; setting it later would leave the stored grants without a scope.
                grant.scope_id = next_scope++;
                resolved.command_scopes[*grant.scope_id] = std::move(rules);
            }
            for (const auto& command : entry->commands_allowed)
                resolved.allowed_commands["plugin:" + plugin + "|" + command].push_back(grant);
            for (const auto& command : entry->commands_denied)
                resolved.denied_commands["plugin:" + plugin + "|" + command].push_back(grant);
            // Scope rules of a permission that allows no command join the plugin's global scope.
            if (entry->commands_allowed.empty() && (entry->scope.allow || entry->scope.deny)) {
                // try_emplace reports whether the plugin is new, so the two lists are created once
                // and later permissions append to them. For fs this gathers the app-index, the
                // app-recursive and the web-view objects in one entry, in the order of expansion.
                auto [global, fresh] = resolved.global_scopes.try_emplace(plugin);
                if (fresh) global->second = ScopeRules{std::vector<nlohmann::json>{}, std::vector<nlohmann::json>{}};
                for (const auto& object : dumps(entry->scope.allow)) global->second.allow->push_back(nlohmann::json::parse(object));
                for (const auto& object : dumps(entry->scope.deny)) global->second.deny->push_back(nlohmann::json::parse(object));
            }
        }
    }
    return resolved;
}

// Writes one line per grant so that differences show up as readable text. A grant on `fetch` of
// the http plugin starts with "plugin:http|fetch", then has its context, any windows and webviews,
// and ends in " scope:1" when it carries that id. A field added to CommandGrant has to be added
// here too, or the comparison will not notice it.
std::vector<std::string> describe_grants(const std::map<std::string, std::vector<CommandGrant>>& commands) {
    std::vector<std::string> lines;
    for (const auto& [key, grants] : commands)
        for (const auto& grant : grants) {
            std::string line = key + (grant.context == GrantContext::Local ? " local" : " remote");
            for (const auto& window : grant.windows) line += " window:" + window;
            for (const auto& webview : grant.webviews) line += " webview:" + webview;
            if (grant.scope_id) line += " scope:" + std::to_string(*grant.scope_id);
            lines.push_back(line);
        }
    return lines;
}

// Keeps the difference between an absent side and an empty one, and leaves the objects in their
// stored order. Two capabilities are thus equal here only if their scope ids, plugins, objects and
// order all agree.
std::vector<std::string> describe_scopes(const Capability& capability) {
    std::vector<std::string> lines;
    auto side = [](const std::optional<std::vector<nlohmann::json>>& objects) {
        return objects ? nlohmann::json(*objects).dump() : std::string("absent");
    };
    for (const auto& [id, rules] : capability.command_scopes)
        lines.push_back("command " + std::to_string(id) + " allow " + side(rules.allow) + " deny " + side(rules.deny));
    for (const auto& [plugin, rules] : capability.global_scopes)
        lines.push_back("global " + plugin + " allow " + side(rules.allow) + " deny " + side(rules.deny));
    return lines;
}

// The lines of `a` that `b` lacks, repeats counted.
std::vector<std::string> missing_from(std::vector<std::string> a, std::vector<std::string> b) {
    // set_difference needs sorted input, and the parameters are taken by value so that sorting
    // leaves the callers' vectors alone. A line found twice in `a` and once in `b` is reported
    // once.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// Allowed grants are compared in both directions, so a failure prints just the lines that differ
// and says which side has them. The order of grants under one key is not checked for these, while
// denied grants and scopes are compared in order. The list is resolved for Windows, so the
// web-view denial in the expected global scope is the Windows one.
TEST(PermissionCatalog, AgreesWithTheCapabilityOfWindowMain) {
    const Capability resolved = resolve_main_window(Platform::Windows);
    const Capability& carried = page_capability();
    auto from_catalog = describe_grants(resolved.allowed_commands);
    auto at_run_time = describe_grants(carried.allowed_commands);
    EXPECT_EQ(missing_from(from_catalog, at_run_time), std::vector<std::string>{}) << "granted by the catalog only";
    EXPECT_EQ(missing_from(at_run_time, from_catalog), std::vector<std::string>{}) << "granted at run time only";
    // The grants add up as 92 for core, 3 + 1 for dialog, 8 + 1 + 1 for fs, 5 for http and 7 for
    // os, which makes 118. Three fs commands, `read_text_file_lines_next`, `read_dir` and
    // `read_text_file`, are each granted twice, leaving 115 distinct keys.
    EXPECT_EQ(from_catalog.size(), 118u);
    EXPECT_EQ(resolved.allowed_commands.size(), 115u);
    EXPECT_EQ(describe_grants(resolved.denied_commands), describe_grants(carried.denied_commands));
    EXPECT_EQ(describe_scopes(resolved), describe_scopes(carried));
    // resolve_main_window does not set this flag, so the carried capability has to agree with the
    // value a fresh Capability starts with.
    EXPECT_EQ(resolved.has_app_rules, carried.has_app_rules);

    // Counts keys, not grants. That the result equals the 92 commands of "core:default" shows that
    // no core command is granted twice. The "|" at the end of the prefix makes the plugin name
    // match in full.
    std::size_t core_keys = 0;
    for (const auto& [key, grants] : resolved.allowed_commands)
        for (const char* core : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
            if (key.starts_with("plugin:" + std::string(core) + "|")) ++core_keys;
    EXPECT_EQ(core_keys, 92u);
}

// Checks that build_context hands the authority both pieces of data. The catalog is compared by
// its namespaces and the number of fs sets, not record by record, and the capability by its
// allowed grants in stored order.
TEST(PermissionCatalog, ContextHoldsTheCatalogBesideTheCapability) {
    AppContext context = build_context(EmbeddedAssets{});
    ASSERT_TRUE(context.authority);
    EXPECT_EQ(keys_of(context.authority->permission_catalog()), keys_of(catalog()));
    EXPECT_EQ(context.authority->permission_catalog().at("fs").permission_sets.size(), 153u);
    EXPECT_EQ(describe_grants(context.authority->capability().allowed_commands),
              describe_grants(page_capability().allowed_commands));
}

}  // namespace
