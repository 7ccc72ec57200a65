#pragma once
// The "shell" plugin. The page may call none of its commands; what it brings
// to the page is a click handler that cancels links opening a new window,
// so such links open nothing. The companion program is started by the
// managed runtime through the platform's child processes, not through here.
#include "shell/plugin.hpp"

namespace shell::plugins {

class ProcessPlugin : public Plugin {
public:
    const char* name() const override { return "shell"; }
    std::string page_script() const override;
    bool handle(const std::string&, const nlohmann::json&, const CallContext&, PluginResponder) override {
        return false;
    }
};

}  // namespace shell::plugins
