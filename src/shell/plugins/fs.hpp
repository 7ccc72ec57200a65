#pragma once
// The "fs" plugin: the page's read-only file access through the two gates,
// and grants for files and folders dropped onto the window. The FileScope
// itself belongs to the application handle; this plugin is the page's way
// to it.
#include "context/fs_commands.hpp"
#include "shell/plugin.hpp"

namespace shell::plugins {

class FsPlugin : public Plugin {
public:
    const char* name() const override { return "fs"; }
    Status setup(ShellServices& services) override;
    bool handle(const std::string& command, const nlohmann::json& args, const CallContext& context,
                PluginResponder respond) override;
    void on_drop(const std::vector<std::string>& paths) override;

private:
    ShellServices* m_services = nullptr;
    FsLineReaders m_readers;
};

}  // namespace shell::plugins
