#pragma once
// Replaces a small file so that a crash never leaves it half-written: a
// temporary file beside it, synced, renamed over it, then the folder synced.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace platform {

Status write_file_atomically(const std::filesystem::path& target, const std::string& data);

}  // namespace platform
