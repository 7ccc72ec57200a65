#pragma once
// What a shell plugin is: a named set of commands the page may call as
// "plugin:<name>|<command>", plus optional reactions to run events, dropped
// files and page scripts of its own.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "context/capability.hpp"
#include "lib.hpp"
#include "util/result.hpp"

typedef struct _GtkWindow GtkWindow;
class AccessAuthority;

namespace shell {

// Answers one plugin call exactly once, from any thread: compact JSON text
// or the failure text.
using PluginResponder = std::function<void(Result<std::string>)>;

struct CallContext {
    std::string window_label;           // "main"
    std::vector<CommandGrant> grants;   // what the capability granted this call
};

// What the shell offers its plugins. Lives as long as the process.
struct ShellServices {
    AppHandle* app = nullptr;
    AccessAuthority* authority = nullptr;
    // The main window once it exists (window thread only), else null.
    std::function<GtkWindow*()> main_window;
    // Runs fn on the window thread.
    std::function<void(std::function<void()>)> post_to_window_thread;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual const char* name() const = 0;
    // Runs while the application is built, in registration order; a failure stops the build.
    virtual Status setup(ShellServices&) { return {}; }
    // Script the plugin adds to the page's top frame (main world), or empty.
    virtual std::string page_script() const { return {}; }
    // Runs one command on the window thread; false when the plugin has no such command.
    virtual bool handle(const std::string& command, const nlohmann::json& args, const CallContext& context,
                        PluginResponder respond) = 0;
    // Sees every run event before the application's own hook.
    virtual void on_run_event(RunEvent) {}
    // Files or folders dropped onto the window.
    virtual void on_drop(const std::vector<std::string>&) {}
};

}  // namespace shell
