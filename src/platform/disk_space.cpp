/*
 * Gets a volume's figures by path or by open descriptor, retrying a call that a signal
 * interrupted, and turns both into bytes through one shared calculation.
 */
#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace platform {
namespace {

std::uint64_t available_of(const struct statvfs& facts) {
    std::uint64_t blocks = facts.f_bavail;
    // Falls back to f_bsize when f_frsize is zero; 1000 blocks of 4096 give 4096000 bytes.
    std::uint64_t size = facts.f_frsize ? facts.f_frsize : facts.f_bsize;
    // A huge volume must not wrap around to a small figure.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
        return std::numeric_limits<std::uint64_t>::max();
    // Gives 0 when both sizes are zero, as the check above then skips its division.
    return blocks * size;
}

}  // namespace

Result<std::uint64_t> available_bytes(const std::filesystem::path& path) {
    struct statvfs facts {};
    int rc;
    do {
        rc = ::statvfs(path.c_str(), &facts);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(io_error(errno).text);
    return available_of(facts);
}

IoResult<std::uint64_t> available_bytes(const File& folder) {
    struct statvfs facts {};
    int rc;
    do {
        rc = ::fstatvfs(folder.fd(), &facts);
    } while (rc != 0 && errno == EINTR);
    // Keeps the error code for the caller, where the path overload passes on only the text.
    if (rc != 0) return std::unexpected(io_error(errno));
    return available_of(facts);
}

}  // namespace platform
