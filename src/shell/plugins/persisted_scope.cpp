#include "shell/plugins/persisted_scope.hpp"

namespace shell::plugins {

Status PersistedScopePlugin::setup(ShellServices& services) {
    if (!services.app || !services.app->file_scope) return fail("the file scope is not available");
    auto folder = services.app->roaming_data_dir();
    // Without a roaming folder the grants simply do not outlive the run.
    if (!folder) return {};
    m_writer = restore_persisted_scope(*services.app->file_scope, *folder / PERSISTED_SCOPE_FILE);
    return {};
}

}  // namespace shell::plugins
