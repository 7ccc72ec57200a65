/*
 * Builds the plugin list, whose order matters because setup runs in registration order and a
 * failure stops the build.
 */
#include "shell/plugins/plugins.hpp"

#include "shell/plugins/dialog.hpp"
#include "shell/plugins/fs.hpp"
#include "shell/plugins/http.hpp"
#include "shell/plugins/os.hpp"
#include "shell/plugins/persisted_scope.hpp"
#include "shell/plugins/process.hpp"

std::vector<std::unique_ptr<shell::Plugin>> make_plugins() {
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(std::make_unique<shell::plugins::DialogPlugin>());
    plugins.push_back(std::make_unique<shell::plugins::FsPlugin>());
    // Comes after fs, whose setup has by then already required a file scope.
    plugins.push_back(std::make_unique<shell::plugins::PersistedScopePlugin>());
    plugins.push_back(std::make_unique<shell::plugins::HttpPlugin>());
    plugins.push_back(std::make_unique<shell::plugins::OsPlugin>());
    plugins.push_back(std::make_unique<shell::plugins::ProcessPlugin>());
    return plugins;
}
