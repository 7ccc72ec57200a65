/*
 * Finds the user's base folders and the folder of the running program. An absolute path in the
 * variable wins; otherwise the fallback is joined to the home folder, which comes from HOME or,
 * failing that, from the user database.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

Result<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // With no entry for the user the call still returns 0 and leaves found null, so both are
    // tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return fail("cartella personale dell'utente non determinabile");
}

Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
    // The XDG rules ignore a relative value.
    if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
    auto home = home_dir();
    if (!home) return home;
    // With HOME=/home/u and no XDG_DATA_HOME this gives /home/u/.local/share.
    return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> executable_dir() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(error.message());
    return exe.parent_path();
}

}  // namespace platform
