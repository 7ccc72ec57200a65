#pragma once
// The "os" plugin: facts about the operating system, as commands and as a
// read-only object in the page (window.__VANTOR_OS__).
#include <string>

#include "shell/plugin.hpp"

namespace shell::plugins {

struct OsFacts {
    std::string platform;       // "linux"
    std::string os_type;        // "linux"
    std::string family;         // "unix"
    std::string version;        // the distribution's VERSION_ID, else the kernel release
    std::string arch;           // "x86_64", "aarch64", ...
    std::string exe_extension;  // ""
    std::string eol;            // "\n"
};

OsFacts current_os_facts();
// The user's language tag ("it-IT") from the locale, or nothing.
std::optional<std::string> current_locale();

class OsPlugin : public Plugin {
public:
    OsPlugin();
    const char* name() const override { return "os"; }
    std::string page_script() const override;
    bool handle(const std::string& command, const nlohmann::json& args, const CallContext& context,
                PluginResponder respond) override;

private:
    OsFacts m_facts;
};

}  // namespace shell::plugins
