/*
 * Replaces a file's content in one step: the data goes to a new temporary file beside the target,
 * is synced, then renamed over it. Syncing the folder last makes the rename itself durable.
 */
#include "platform/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/uuid.hpp"

namespace platform {
namespace {

std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

Status write_all(int fd, const std::string& data) {
    for (std::size_t written = 0; written < data.size();) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text("write"));
        // A zero return sets no errno and would repeat forever, so it ends the loop as a full
        // disk.
        if (n == 0) return fail("write: " + std::string(std::strerror(ENOSPC)));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, const std::string& data) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return fail("create folder: " + error.message());
    // In the target's own folder, since rename cannot cross file systems.
    std::filesystem::path temp = target.parent_path() / (target.filename().string() + ".tmp-" + new_uuid_v4());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno_text("create"));
    Status status = write_all(fd, data);
    if (status && ::fsync(fd) != 0) status = fail(errno_text("fsync"));
    // Closes even after a failed write, but keeps the earlier failure's text.
    if (::close(fd) != 0 && status) status = fail(errno_text("close"));
    if (status && ::rename(temp.c_str(), target.c_str()) != 0) status = fail(errno_text("rename"));
    if (!status) {
        ::unlink(temp.c_str());
        return status;
    }
    // The rename is done by now, so a failure from here on is reported with the new content
    // already in place.
    int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return fail(errno_text("open folder"));
    int synced = ::fsync(folder);
    ::close(folder);
    if (synced != 0) return fail(errno_text("fsync folder"));
    return {};
}

}  // namespace platform
