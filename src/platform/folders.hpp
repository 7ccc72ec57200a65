#pragma once
// Where the application keeps its files. The XDG rules stand in for the
// per-user application data folders: local data under XDG_DATA_HOME
// (default ~/.local/share), roaming data under XDG_CONFIG_HOME (default
// ~/.config). Nothing here creates a folder.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace platform {

inline constexpr const char* APP_IDENTIFIER = "app.pexa.local";

// The user's data and config base folders, resolved afresh on every call.
Result<std::filesystem::path> user_data_dir();
Result<std::filesystem::path> user_config_dir();

// The folder that holds the running executable.
Result<std::filesystem::path> executable_dir();

}  // namespace platform
