#include "shell/plugins/http.hpp"

namespace shell::plugins {

Status HttpPlugin::setup(ShellServices& services) {
    if (!services.authority) return fail("the access authority is not available");
    m_services = &services;
    platform::HttpServiceConfig config;
    if (services.app) {
        if (auto local = services.app->local_data_dir()) config.cookie_jar = *local / ".cookies";
    }
    m_service = std::make_unique<platform::HttpService>(std::move(config));
    return {};
}

bool HttpPlugin::handle(const std::string& command, const nlohmann::json& args, const CallContext& context,
                        PluginResponder respond) {
    if (!is_http_command(command)) return false;
    // Nothing here blocks: fetch_send and fetch_read_body answer when the
    // transfer thread has something for them.
    run_http_command(command, args, context.grants, *m_services->authority, *m_service, std::move(respond));
    return true;
}

void HttpPlugin::on_run_event(RunEvent event) {
    if (event != RunEvent::Exit || !m_service) return;
    // The exit waits for the save; a failed save is ignored.
    (void)m_service->save_cookies();
}

}  // namespace shell::plugins
