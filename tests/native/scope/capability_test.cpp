/*
 * Pins down what the page may call and what those calls may touch. A call is first turned into
 * grants from its key, window label and origin; the grants then go to check_url for addresses or
 * to fs_scope for paths, so a lookup has to succeed before its result is dereferenced. The first
 * test reads the resolved capability directly, while later grant lookups go through an
 * AccessAuthority. UrlPattern and resolve_path_pattern are also run on their own, with patterns
 * the tests supply.
 */
#include <gtest/gtest.h>

#include "context/capability.hpp"
#include "native/scope/scope_fixture.hpp"

namespace {

const CallOrigin LOCAL{true, "app://localhost"};
const CallOrigin REMOTE{false, "https://example.com"};

TEST(CapabilityTest, HoldsTheResolvedGrantsAndScopes) {
    const Capability& capability = page_capability();
    // Keys and grants are counted apart because one key can hold several grants: 118 grants over
    // 115 keys, with two of the doubled fs keys checked at the end.
    std::size_t grants = 0;
    for (const auto& [key, list] : capability.allowed_commands) grants += list.size();
    EXPECT_EQ(capability.allowed_commands.size(), 115u);
    EXPECT_EQ(grants, 118u);
    EXPECT_TRUE(capability.denied_commands.empty());
    EXPECT_FALSE(capability.has_app_rules);
    ASSERT_EQ(capability.command_scopes.size(), 5u);
    // The order matters: the name at index id - 1 must be the command whose grant carries scope
    // id, so fetch has 1 and fetch_cancel_body has 5.
    const char* http[] = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"};
    for (std::uint64_t id = 1; id <= 5; ++id) {
        SCOPED_TRACE(http[id - 1]);
        const auto& list = capability.allowed_commands.at(std::string("plugin:http|") + http[id - 1]);
        // A fatal check, since list[0] below would be undefined on an empty list.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].scope_id, id);
        const auto& rules = capability.command_scopes.at(id);
        ASSERT_TRUE(rules.allow && rules.deny);
        // Comparing the dumped text fixes the order of the rules as well as their content.
        EXPECT_EQ(nlohmann::json(*rules.allow).dump(), R"([{"url":"http://127.0.0.1:*"},{"url":"http://localhost:*"}])");
        EXPECT_TRUE(rules.deny->empty());
    }
    const auto& fs = capability.global_scopes.at("fs");
    // Fifteen entries make index 14 the last one; the three samples cover the first, a middle and
    // the last rule, and the fatal size check keeps these indexes in range.
    ASSERT_EQ(fs.allow->size(), 15u);
    EXPECT_EQ((*fs.allow)[0].dump(), R"({"path":"$APPCONFIG"})");
    EXPECT_EQ((*fs.allow)[6].dump(), R"({"path":"$APPCONFIG/**"})");
    EXPECT_EQ((*fs.allow)[14].dump(), R"({"path":"$APPLOG/**"})");
    EXPECT_EQ(nlohmann::json(*fs.deny).dump(), R"([{"path":"$APPLOCALDATA/EBWebView/**"}])");
    for (const auto& [key, list] : capability.allowed_commands) {
        SCOPED_TRACE(key);
        for (const auto& grant : list) {
            EXPECT_EQ(grant.context, GrantContext::Local);
            EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
            EXPECT_TRUE(grant.webviews.empty());
            // A scope id is present exactly on the HTTP commands. The fs rules are global to their
            // plugin instead, so fs grants carry no id.
            EXPECT_EQ(grant.scope_id.has_value(), key.starts_with("plugin:http|"));
        }
    }
    EXPECT_EQ(capability.allowed_commands.at("plugin:fs|read_dir").size(), 2u);
    EXPECT_EQ(capability.allowed_commands.at("plugin:fs|read_text_file_lines_next").size(), 2u);
}

// The read_dir rows change one input at a time: the local main window gets two grants, another
// window none, and a remote origin none. The bare key "plugin:fs" shows that a plugin name without
// its command resolves to nothing.
TEST(CapabilityTest, ResolvesGrantsByKeyWindowAndOrigin) {
    AccessAuthority authority;
    struct Case {
        const char* key;
        const char* window;
        const CallOrigin* origin;
        std::size_t grants;  // 0: refused
    } cases[] = {
        {"plugin:dialog|message", "main", &LOCAL, 1},
        {"plugin:dialog|open", "main", &LOCAL, 1},
        {"plugin:dialog|retain_picked_folders", "main", &LOCAL, 1},
        {"plugin:dialog|confirm", "main", &LOCAL, 0},
        {"plugin:dialog|ask", "main", &LOCAL, 0},
        {"plugin:fs|write_text_file", "main", &LOCAL, 0},
        {"plugin:fs|remove", "main", &LOCAL, 0},
        {"plugin:os|hostname", "main", &LOCAL, 0},
        {"plugin:shell|open", "main", &LOCAL, 0},
        {"plugin:shell|spawn", "main", &LOCAL, 0},
        {"plugin:fs", "main", &LOCAL, 0},
        {"plugin:fs|read_dir", "main", &LOCAL, 2},
        {"plugin:fs|read_dir", "other", &LOCAL, 0},
        {"plugin:fs|read_dir", "main", &REMOTE, 0},
        {"plugin:http|fetch", "main", &LOCAL, 1},
        {"plugin:app|vantor_shell_version", "main", &LOCAL, 1},
        {"get_system_diagnostics", "main", &LOCAL, 0},  // application commands hold no grant
        {"plugin:nothing|here", "main", &LOCAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " from " + c.window + (c.origin->local ? " local" : " remote"));
        auto grants = authority.resolve_grants(c.key, c.window, c.window, *c.origin);
        // A refusal comes back as an empty optional and is folded into 0 here, so this comparison
        // does not tell it from an empty list.
        EXPECT_EQ(grants ? grants->size() : 0u, c.grants);
    }
}

TEST(CapabilityTest, FetchScopeAdmitsHttpLoopbackOnly) {
    AccessAuthority authority;
    auto grants = authority.resolve_grants("plugin:http|fetch", "main", "main", LOCAL);
    ASSERT_TRUE(grants);
    struct Case {
        const char* url;
        bool admitted;
        const char* normalized;  // what the service then connects to
    } cases[] = {
        {"http://127.0.0.1:8080/health", true, "http://127.0.0.1:8080/health"},
        {"http://127.0.0.1:18080/v1/models", true, "http://127.0.0.1:18080/v1/models"},
        {"http://localhost/", true, "http://localhost/"},
        {"http://LOCALHOST:8080/x?y=1#z", true, "http://localhost:8080/x?y=1#z"},
        {"http://127.0.0.1:80/a/../b", true, "http://127.0.0.1/b"},
        {"http://2130706433:8080/", true, "http://127.0.0.1:8080/"},  // the same address, numeric form
        {"http://0x7f.1/", true, "http://127.0.0.1/"},
        {"https://127.0.0.1:8080/health", false, ""},
        {"http://[::1]:8080/", false, ""},
        {"http://127.0.0.2/", false, ""},
        {"http://127.0.0.1.example.com/", false, ""},
        {"http://localhost.example.com:8080/", false, ""},
        {"http://example.com/", false, ""},
        {"http://127.0.0.1@example.com/", false, ""},
        {"ftp://127.0.0.1/", false, ""},
        {"file:///etc/passwd", false, ""},
        {"http://127.0.0.1:99999/", false, ""},
        {"not a url", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto checked = authority.check_url(*grants, c.url);
        EXPECT_EQ(checked.has_value(), c.admitted);
        if (checked) {
            // The caller gets the normalized form, so what was checked and what is connected to
            // are the same: port 80 is dropped as the default for http, and /a/../b becomes /b.
            EXPECT_EQ(checked->serialize(), c.normalized);
        } else {
            // The error quotes the URL as it was passed in, even where it could not be parsed.
            EXPECT_EQ(checked.error(), std::string("url not allowed on the configured scope: ") + c.url);
        }
    }
    // Without the HTTP grant's scope nothing is admitted.
    auto fs = authority.resolve_grants("plugin:fs|read_dir", "main", "main", LOCAL);
    EXPECT_FALSE(authority.check_url(*fs, "http://127.0.0.1:8080/"));
}

// A pattern without a path accepts any path, query and fragment, as the second row shows. A port
// of * also matches a URL that names no port. In a path, :id takes one segment, so /items/7
// matches and /items/7/8 does not.
TEST(UrlPatternTest, ComponentsFollowTheStandardsDefaults) {
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    } cases[] = {
        {"http://127.0.0.1:*", "http://127.0.0.1/", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/any/path?q#h", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8081/", false},
        {"http://127.0.0.1:*/v1/*", "http://127.0.0.1:1/v1/models", true},
        {"http://127.0.0.1:*/v1/*", "http://127.0.0.1:1/v2/models", false},
        {"http://127.0.0.1:*/items/:id", "http://127.0.0.1:1/items/7", true},
        {"http://127.0.0.1:*/items/:id", "http://127.0.0.1:1/items/7/8", false},
        {"http://*.localhost:*", "http://app.localhost:3/", true},
        {"http://127.0.0.1:*/(\\d+)", "http://127.0.0.1:1/5", false},  // unsupported groups match nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url);
        auto url = parse_http_url(c.url);
        // Parsing has to succeed first; a false in the table means that the pattern did not match,
        // not that the URL was bad.
        ASSERT_TRUE(url);
        EXPECT_EQ(UrlPattern(c.pattern).matches(*url), c.matches);
    }
}

class FsCapabilityScopeTest : public TempFolderTest {};

TEST_F(FsCapabilityScopeTest, AdmitsTheApplicationFoldersLessTheWebViewData) {
    AccessAuthority authority;
    auto grants = authority.resolve_grants("plugin:fs|read_dir", "main", "main", LOCAL);
    ASSERT_TRUE(grants);
    PathScope scope = authority.fs_scope(*grants);
    std::string local = path("xdg-data/app.pexa.local");
    std::string roaming = path("xdg-config/app.pexa.local");
    struct Case {
        std::string path;
        bool allowed;
        bool forbidden;
    } cases[] = {
        {local, true, false},
        {local + "/orlume-cache/v1/x/content.txt", true, false},
        {local + "/logs", true, false},
        {roaming + "/anything", true, false},
        {local + "/EBWebView", true, false},
        {local + "/EBWebView/storage/x", true, true},
        {path("xdg-data"), false, false},
        {path("xdg-data/app.pexa.localx/y"), false, false},
        {path("xdg-data/APP.PEXA.LOCAL/y"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(scope.allows(c.path), c.allowed);
        EXPECT_EQ(scope.forbids(c.path), c.forbidden);
    }
}

TEST_F(FsCapabilityScopeTest, PathPatternVariablesResolve) {
    // Brackets in a folder name would read as a character class in a pattern. Each one is
    // therefore wrapped in a class of its own: [ becomes [[] and ] becomes []].
    DirectoryFolders folders{m_root / "local", m_root / "roaming[1]"};
    struct Case {
        const char* pattern;
        std::optional<std::string> resolved;
    } cases[] = {
        {"$APPLOCALDATA/**", path("local") + "/**"},
        {"$APPCACHE", path("local")},
        {"$APPLOG/*", path("local/logs") + "/*"},
        {"$APPDATA/../secret", path("roaming[[]1[]]") + "/secret"},  // ".." dropped, folder escaped
        {"$appdata/x", "$appdata/x"},  // lower case is no variable
        {"$FONT/**", std::nullopt},
        {"$LOG/x", "$LOG/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto resolved = resolve_path_pattern(c.pattern, folders);
        // There are two ways not to resolve: $FONT yields no pattern at all, while $LOG and
        // $appdata stay in the pattern as plain text.
        EXPECT_EQ(resolved, c.resolved);
    }
}

}  // namespace
