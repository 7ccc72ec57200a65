/*
 * Collects the system's facts once, when the plugin is constructed, and offers them to the page
 * both as a frozen object and as commands. The locale is the exception: it is not part of the
 * facts and is worked out anew at each call.
 */
#include "shell/plugins/os.hpp"

#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>
#include <fstream>

namespace shell::plugins {

namespace {

std::string os_release_version() {
    std::ifstream file("/etc/os-release");
    std::string line;
    // Reading stops after 200 lines, however long the file is.
    for (int lines = 0; lines < 200 && std::getline(file, line); ++lines) {
        if (!line.starts_with("VERSION_ID=")) continue;
        // 11 is the length of "VERSION_ID=", so VERSION_ID="24.04" leaves the quoted value, and
        // the quotes are removed next. The size check keeps a lone quote from counting as a pair.
        std::string value = line.substr(11);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

}  // namespace

OsFacts current_os_facts() {
    OsFacts facts{"linux", "linux", "unix", {}, {}, "", "\n"};
    utsname names{};
    if (uname(&names) == 0) {
        facts.arch = names.machine;
        facts.version = names.release;
    }
    // Replaces the kernel release, which stays only when the file gives no version.
    if (auto version = os_release_version(); !version.empty()) facts.version = version;
    return facts;
}

std::optional<std::string> current_locale() {
    // The locale the user chose, as the C library sees it.
    const char* value = std::setlocale(LC_MESSAGES, nullptr);
    std::string text = value ? value : "";
    if (text.empty() || text == "C" || text == "POSIX") {
        // The first variable that is set and not empty wins, so LC_ALL overrides the other two.
        for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* env = std::getenv(variable);
            if (env && *env) {
                text = env;
                break;
            }
        }
    }
    // Cuts the encoding and modifier: "it_IT.UTF-8" becomes "it_IT", then "it-IT" below.
    text = text.substr(0, text.find_first_of(".@"));
    // Checked again because "C.UTF-8" turns into "C" only after the cut.
    if (text.empty() || text == "C" || text == "POSIX") return std::nullopt;
    for (auto& c : text)
        if (c == '_') c = '-';
    return text;
}

OsPlugin::OsPlugin() : m_facts(current_os_facts()) {}

std::string OsPlugin::page_script() const {
    nlohmann::ordered_json facts;
    facts["eol"] = m_facts.eol;
    facts["os_type"] = m_facts.os_type;
    facts["platform"] = m_facts.platform;
    facts["family"] = m_facts.family;
    facts["version"] = m_facts.version;
    facts["arch"] = m_facts.arch;
    facts["exe_extension"] = m_facts.exe_extension;
    // The text becomes part of a script, so non-ASCII characters are escaped; invalid UTF-8 is
    // replaced instead of throwing.
    std::string json = facts.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return "Object.defineProperty(window, '__VANTOR_OS__', { value: Object.freeze(" + json +
           "), writable: false, configurable: false, enumerable: false });";
}

bool OsPlugin::handle(const std::string& command, const nlohmann::json&, const CallContext&, PluginResponder respond) {
    // Each answer must be JSON text, so even a plain word is quoted.
    auto text = [](const std::string& value) {
        return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (command == "platform") return respond(text(m_facts.platform)), true;
    if (command == "os_type") return respond(text(m_facts.os_type)), true;
    if (command == "family") return respond(text(m_facts.family)), true;
    if (command == "version") return respond(text(m_facts.version)), true;
    if (command == "arch") return respond(text(m_facts.arch)), true;
    if (command == "exe_extension") return respond(text(m_facts.exe_extension)), true;
    if (command == "locale") {
        auto locale = current_locale();
        respond(locale ? text(*locale) : std::string("null"));
        return true;
    }
    return false;
}

}  // namespace shell::plugins
