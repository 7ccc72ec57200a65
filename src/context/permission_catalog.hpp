#pragma once
// The permission catalog: the shell's published access rights over its own
// operations, one manifest per namespace (the core groups and each plugin).
//
// The page's rights were resolved from this catalog when the program was
// built and are carried in resolved form by the Capability; no decision at
// run time reads the catalog. It is built once while the context is made and
// held by the AccessAuthority beside the Capability, so that the two can be
// checked against each other.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/scope_rules.hpp"
#include "util/result.hpp"

// A target platform to which a permission may be limited.
enum class Platform : std::uint8_t { Linux, Windows };

struct PermissionEntry {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    ScopeRules scope;
    std::optional<std::vector<Platform>> platforms;  // absent: every platform
    std::optional<std::uint64_t> version;
};

struct PermissionSetEntry {
    std::string identifier;
    std::string description;
    // Bare identifiers of the same manifest, or "namespace:identifier"
    // references into another one; kept in the given order, not resolved.
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSetEntry> default_set;
    std::optional<nlohmann::json> global_scope_schema;
    std::map<std::string, PermissionEntry> permissions;
    std::map<std::string, PermissionSetEntry> permission_sets;
};

// Namespace key to manifest, in ascending byte order of the key.
using PermissionCatalog = std::map<std::string, PermissionManifest>;

// Builds the fifteen manifests from the compiled-in tables.
PermissionCatalog build_permission_catalog();

// Splits "core:path:default" at its last colon into the namespace key and
// the identifier; nothing for a bare identifier.
std::optional<std::pair<std::string_view, std::string_view>> split_permission_reference(std::string_view reference);

// One permission reached by an expansion, with the namespace it belongs to.
struct ExpandedPermission {
    std::string_view manifest;
    const PermissionEntry* entry = nullptr;
};

// What a reference stands for on one platform: the permissions it reaches, in
// member order with repeats kept, and their commands and scope objects in the
// same order. Permissions limited to other platforms add nothing.
struct PermissionExpansion {
    std::vector<ExpandedPermission> permissions;
    std::vector<std::pair<std::string_view, std::string>> allowed;  // (namespace, command)
    std::vector<std::pair<std::string_view, std::string>> denied;
    std::vector<nlohmann::json> scope_allow;
    std::vector<nlohmann::json> scope_deny;
};

// Expands "namespace:identifier" (a permission, a named set or "default").
// Fails, naming the reference, when it or any member names nothing in the
// catalog, or when a set reaches itself.
Result<PermissionExpansion> expand_permission(const PermissionCatalog& catalog, std::string_view reference,
                                              Platform platform);
