#include "context/capability.hpp"

#include <algorithm>
#include <array>

namespace {
// Until the full capability lands: the commands the page uses.
constexpr std::array<std::string_view, 12> ALLOWED = {
    "plugin:dialog|message", "plugin:dialog|open",   "plugin:fs|read_dir",        "plugin:fs|read_text_file",
    "plugin:http|fetch",     "plugin:http|fetch_send", "plugin:http|fetch_read_body", "plugin:http|fetch_cancel",
    "plugin:http|fetch_cancel_body", "plugin:os|platform", "plugin:os|version", "plugin:os|arch"};
}  // namespace

AccessAuthority::AccessAuthority() = default;

std::optional<std::vector<CommandGrant>> AccessAuthority::resolve_grants(std::string_view key,
                                                                         std::string_view window_label,
                                                                         std::string_view,
                                                                         const CallOrigin& origin) const {
    if (!origin.local || window_label != "main") return std::nullopt;
    if (std::find(ALLOWED.begin(), ALLOWED.end(), key) == ALLOWED.end()) return std::nullopt;
    return std::vector<CommandGrant>{CommandGrant{}};
}
