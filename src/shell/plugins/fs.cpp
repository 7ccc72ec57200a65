/*
 * Runs the page's fs commands away from the window thread and turns dropped paths into FileScope
 * grants.
 */
#include "shell/plugins/fs.hpp"

#include <sys/stat.h>

namespace shell::plugins {

// Refusing here is what lets handle use the file scope and the authority without checking them
// again.
Status FsPlugin::setup(ShellServices& services) {
    if (!services.app || !services.app->file_scope || !services.authority)
        return fail("the file scope is not available");
    m_services = &services;
    return {};
}

bool FsPlugin::handle(const std::string& command, const nlohmann::json& args, const CallContext& context,
                      PluginResponder respond) {
    if (!is_fs_command(command)) return false;
    auto folders = DirectoryFolders::current();
    // The context is only a reference, so its grants are turned into a scope before the work is
    // posted.
    FsCall call{*m_services->app->file_scope, m_services->authority->fs_scope(context.grants),
                folders ? *folders : DirectoryFolders{}};
    // File work never runs on the window thread.
    m_services->app->blocking->post([this, command, args, call = std::move(call), respond = std::move(respond)] {
        respond(run_fs_command(command, args, call, m_readers));
    });
    return true;
}

void FsPlugin::on_drop(const std::vector<std::string>& paths) {
    FileScope* scope = m_services ? m_services->app->file_scope : nullptr;
    if (!scope) return;
    for (const auto& path : paths) {
        struct stat info{};
        // stat follows links, so a link to a regular file gets a file grant and a link to a folder
        // a recursive one.
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) scope->allow_file(path);
        else scope->allow_folder(path, true);
    }
}

}  // namespace shell::plugins
