#pragma once
// The page's access rights: which shell commands it may call, on which
// addresses and folders.
//
// The capability is fixed when the program is built: 114 command keys with
// 117 grants, five HTTP command scopes that admit http to 127.0.0.1 and
// localhost on any port, and the global "fs" scope that admits the
// application's own folders less the web view's data. Nothing adds or
// removes a grant at run time; the only state that changes is the cache of
// compiled scope patterns inside the AccessAuthority.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/glob.hpp"
#include "context/permission_catalog.hpp"
#include "context/scope_rules.hpp"
#include "context/url_pattern.hpp"
#include "util/result.hpp"

enum class GrantContext { Local, Remote };

struct CommandGrant {
    GrantContext context = GrantContext::Local;
    std::vector<std::string> windows{"main"};
    std::vector<std::string> webviews;
    std::optional<std::uint64_t> scope_id;
};

// Where a call came from.
struct CallOrigin {
    bool local = false;
    std::string url;  // the origin as the page reported it
};

struct Capability {
    std::map<std::string, std::vector<CommandGrant>> allowed_commands;
    std::map<std::string, std::vector<CommandGrant>> denied_commands;
    std::map<std::uint64_t, ScopeRules> command_scopes;
    std::map<std::string, ScopeRules> global_scopes;
    bool has_app_rules = false;
};

// The page's resolved capability (window "main").
const Capability& page_capability();

// The folders that the directory variables of path patterns name.
struct DirectoryFolders {
    std::filesystem::path local;    // "$APPLOCALDATA", "$APPCACHE"; "$APPLOG" is its "logs"
    std::filesystem::path roaming;  // "$APPCONFIG", "$APPDATA"
    // The current user's folders, from the same rules the application uses.
    static Result<DirectoryFolders> current();
};

// The folder a directory variable ("$APPDATA") names here, if any.
std::optional<std::filesystem::path> directory_variable_folder(std::string_view variable, const DirectoryFolders& folders);

// Replaces the directory variable that starts a path pattern ("$APPDATA/**")
// by its folder, escaped so that only the rest of the pattern keeps its
// wildcards; ".." components are dropped. Nothing when the variable names no
// folder here; a first component that is no variable stays as written.
std::optional<std::string> resolve_path_pattern(std::string_view pattern, const DirectoryFolders& folders);

// A compiled path scope: what a file-system command may reach by right of
// the capability.
struct PathScope {
    std::vector<GlobPattern> allow;
    std::vector<GlobPattern> deny;
    bool allows(std::string_view resolved_path) const;
    bool forbids(std::string_view resolved_path) const;
};

// "url not allowed on the configured scope: {}"
std::string url_refusal(std::string_view url);

class AccessAuthority {
public:
    // The page's capability; folder variables resolve to the current user's
    // folders when a path scope is first needed.
    AccessAuthority();
    AccessAuthority(Capability capability, std::optional<DirectoryFolders> folders);
    // What the context holds: the permission catalog beside the capability
    // that was resolved from it.
    AccessAuthority(PermissionCatalog catalog, Capability capability);

    // The grants that apply to a call, or nothing when none does.
    std::optional<std::vector<CommandGrant>> resolve_grants(std::string_view key, std::string_view window_label,
                                                            std::string_view webview_label,
                                                            const CallOrigin& origin) const;
    bool has_app_rules() const;

    // The fetch command's check of a request URL against the HTTP scopes of
    // its grants: the parsed, normalised URL, or the refusal text.
    Result<ParsedUrl> check_url(const std::vector<CommandGrant>& grants, std::string_view url) const;
    bool is_url_allowed(const std::vector<CommandGrant>& grants, std::string_view url) const {
        return check_url(grants, url).has_value();
    }

    // The path scope of a file-system call: the "fs" global scope followed by
    // the command scopes of its grants. Compiled once per scope and cached.
    PathScope fs_scope(const std::vector<CommandGrant>& grants) const;

    const Capability& capability() const { return m_capability; }
    // Never changes after construction and no decision reads it, so it is
    // handed out without the lock.
    const PermissionCatalog& permission_catalog() const { return m_catalog; }

private:
    const std::vector<UrlPattern>& url_patterns_locked(std::uint64_t scope_id, bool deny) const;
    // Compiles one scope; touches the file system (canonical forms), so it
    // runs without the authority's lock.
    PathScope compile_path_scope(std::optional<std::uint64_t> scope_id, const DirectoryFolders& folders) const;

    mutable std::mutex m_mutex;
    PermissionCatalog m_catalog;
    Capability m_capability;
    mutable std::optional<DirectoryFolders> m_folders;
    mutable std::map<std::uint64_t, std::pair<std::vector<UrlPattern>, std::vector<UrlPattern>>> m_url_cache;
    mutable std::map<std::optional<std::uint64_t>, PathScope> m_path_cache;  // nullopt: the global "fs" scope
};
