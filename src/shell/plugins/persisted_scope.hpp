#pragma once
// The "persisted-scope" plugin: restores the user's grants from
// ".persisted-scope" while the application is built (before the window
// opens) and writes them after every new grant.
#include <memory>

#include "context/persisted_scope.hpp"
#include "shell/plugin.hpp"

namespace shell::plugins {

class PersistedScopePlugin : public Plugin {
public:
    const char* name() const override { return "persisted-scope"; }
    Status setup(ShellServices& services) override;
    bool handle(const std::string&, const nlohmann::json&, const CallContext&, PluginResponder) override {
        return false;
    }

private:
    std::shared_ptr<PersistedScopeWriter> m_writer;
};

}  // namespace shell::plugins
