#pragma once
// The page's access rights: which shell commands it may call, on which
// addresses and folders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class AccessAuthority {
public:
    AccessAuthority();
    // The grants that apply to a call, or nothing when none does.
    std::optional<std::vector<CommandGrant>> resolve_grants(std::string_view key, std::string_view window_label,
                                                            std::string_view webview_label,
                                                            const CallOrigin& origin) const;
    bool has_app_rules() const { return false; }
};
