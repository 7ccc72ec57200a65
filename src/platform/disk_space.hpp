#pragma once
// Free space as the calling user sees it.
#include <cstdint>
#include <filesystem>

#include "platform/file_ops.hpp"
#include "util/result.hpp"

namespace platform {

// Bytes available to an unprivileged caller on the volume that holds `path`
// (statvfs: f_bavail blocks of f_frsize bytes). Fails with the system's text.
[[nodiscard]] Result<std::uint64_t> available_bytes(const std::filesystem::path& path);
// The same for the volume of an open folder (fstatvfs), whatever its path
// has come to name since it was opened.
[[nodiscard]] IoResult<std::uint64_t> available_bytes(const File& folder);

}  // namespace platform
