#pragma once
// The "http" plugin: the page's fetch to the local model server, limited to
// the capability's URL scope, with bodies streamed piece by piece. Its
// cookie jar ".cookies" in the local data folder is saved at the exit event.
#include <memory>

#include "context/http_commands.hpp"
#include "shell/plugin.hpp"

namespace shell::plugins {

class HttpPlugin : public Plugin {
public:
    const char* name() const override { return "http"; }
    Status setup(ShellServices& services) override;
    bool handle(const std::string& command, const nlohmann::json& args, const CallContext& context,
                PluginResponder respond) override;
    void on_run_event(RunEvent event) override;

private:
    ShellServices* m_services = nullptr;
    std::unique_ptr<platform::HttpService> m_service;
};

}  // namespace shell::plugins
