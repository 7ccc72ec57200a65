/*
 * Takes a write lock over the whole of an open file through fcntl, one function waiting for it and
 * the other answering at once, and both ask the fault injector before the system.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>

#include <cerrno>

namespace platform {

IoStatus lock_exclusive(const File& file) {
    if (int code = injected_fault(FileOp::Lock, file.path())) return std::unexpected(io_error(code));
    // Zeroing the request also clears l_pid, which the F_OFD commands require to be 0. F_WRLCK
    // needs a descriptor open for writing.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;  // to the end of the file, however large it grows
    for (;;) {
        if (::fcntl(file.fd(), F_OFD_SETLKW, &request) == 0) return {};
        if (errno != EINTR) return std::unexpected(io_error(errno));
    }
}

IoResult<bool> try_lock_exclusive(const File& file) {
    if (int code = injected_fault(FileOp::Lock, file.path())) return std::unexpected(io_error(code));
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;
    for (;;) {
        if (::fcntl(file.fd(), F_OFD_SETLK, &request) == 0) return true;
        if (errno == EAGAIN || errno == EACCES) return false;
        if (errno != EINTR) return std::unexpected(io_error(errno));
    }
}

}  // namespace platform
