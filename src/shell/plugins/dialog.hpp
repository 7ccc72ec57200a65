#pragma once
// The "dialog" plugin: the folder and file pickers, the save dialog and the
// message box, each modal on the main window and answered when the user
// closes it. Whatever the user picks or saves to is granted to the
// FileScope (a folder with the call's recursive option, a file by itself).
// Picked folders follow the page's folder sources: the page names the
// folders it still uses, and the picks it no longer names are revoked.
// The page's window.alert goes to the message command; window.confirm stays
// the web view's own dialog.
//
// Argument shapes (what ui/src/shell/dialog.js sends):
//   open     {options: {directory?, multiple?, recursive?, title?, defaultPath?,
//                       filters?: [{name, extensions: [...]}]}}
//            -> null when cancelled, a path, or a list of paths when multiple
//   save     {options: {title?, defaultPath?, filters?}} -> null or the path
//   message  {message, title?, kind?: "info" | "warning" | "error"} -> true
//   retain_picked_folders {folders: [{path, recursive}]} -> null
//            narrows the picked folders to these (FileScope::retain_picked_folders)
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugin.hpp"

namespace shell::plugins {

enum class DialogKind { Open, Save, Message };

// Test variant only: answers a dialog instead of showing it (the paths the
// user would have picked, or nothing for a cancel). The product never sets it.
using DialogOverride =
    std::function<std::optional<std::vector<std::string>>(DialogKind kind, const nlohmann::json& options)>;
void set_dialog_override(DialogOverride override_dialog);

class DialogPlugin : public Plugin {
public:
    const char* name() const override { return "dialog"; }
    Status setup(ShellServices& services) override;
    std::string page_script() const override;
    bool handle(const std::string& command, const nlohmann::json& args, const CallContext& context,
                PluginResponder respond) override;

private:
    ShellServices* m_services = nullptr;
};

}  // namespace shell::plugins
