/*
 * Wraps the Linux file calls so that a system failure comes back as an IoError value built from
 * errno. Callers open a File, which owns its descriptor, and then read, write, sync or stat
 * through it; the functions ending in _at resolve a name from an open folder instead of a full
 * path. Folder listings and tree removal share one stream helper that takes the descriptor over.
 * Opens that must not cross a link try openat2 first and fall back to walking the path folder by
 * folder. Two things are shared by the whole process: the fault injector and the flag saying that
 * openat2 is missing.
 */
#include "platform/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace platform {
namespace {

// Guards g_injector. The atomic flag beside it mirrors whether an injector is set, so that file
// calls made without one skip the lock.
std::mutex g_injector_mutex;
std::atomic<bool> g_injector_set{false};
FaultInjector g_injector;

// Asks the test's fault injector, when one is set; 0 lets the call run.
int injected(FileOp op, const std::string& path) {
    if (!g_injector_set.load(std::memory_order_acquire)) return 0;
    // The injector is copied under the lock and called after it is released, so an injector that
    // itself makes file calls or replaces the injector does not deadlock on the mutex.
    FaultInjector copy;
    {
        std::lock_guard lock(g_injector_mutex);
        copy = g_injector;
    }
    return copy ? copy(op, path) : 0;
}

// Reads errno, so it must come right after the failed call. Where a close lies in between, the
// code is saved first and io_error is used instead.
std::unexpected<IoError> last_error() { return std::unexpected(io_error(errno)); }

// A name with a NUL byte in it would reach the kernel cut at the NUL, that
// is as another path: it is refused before any call.
bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }
std::unexpected<IoError> nul_refused() { return std::unexpected(io_error(EINVAL)); }

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A directory stream over an open folder descriptor; the stream owns it.
IoResult<DirStream> dir_stream(int fd) {
    // fdopendir takes the descriptor over only when it succeeds; on failure it is closed here.
    // Either way the caller has given it up and must not close it again.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int code = errno;
        ::close(fd);
        return std::unexpected(io_error(code));
    }
    return DirStream(dir, ::closedir);
}

IoResult<std::vector<DirEntry>> list_dir_fd(int fd);

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::Symlink;
    return FileKind::Other;
}

FileInfo info_of(const struct stat& st) {
    FileInfo info;
    info.kind = kind_of(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds are joined in one signed 64-bit count: 5 s and 7 ns give
    // 5'000'000'007.
    info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    return info;
}

IoResult<File> open_with(const std::string& path, int flags, mode_t mode = 0) {
    if (holds_nul(path)) return nul_refused();
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return last_error();
    return File(fd, path);
}

// Removes one name below parent_fd, going depth first. O_NOFOLLOW makes a link fail to open as a
// folder, so the link is removed and what it points to is left alone. The first failure ends the
// whole removal, and what was already removed stays removed. Each level of nesting keeps one
// descriptor open while its children are handled.
IoStatus remove_tree_at(int parent_fd, const char* name) {
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Not a folder (or a link to one): remove the name itself.
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(parent_fd, name, 0) != 0) return last_error();
            return {};
        }
        return last_error();
    }
    auto stream = dir_stream(fd);
    if (!stream) return std::unexpected(stream.error());
    DIR* dir = stream->get();
    for (;;) {
        // readdir answers null both at the end and on an error, and leaves errno untouched at the
        // end, so errno has to be cleared before each call to tell the two apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) return last_error();
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // Some file systems do not report a type. Such an entry goes through the recursive call
        // too: if it is a plain file, opening it as a folder fails with ENOTDIR and the name is
        // unlinked there.
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
            auto removed = remove_tree_at(dirfd(dir), entry->d_name);
            if (!removed) return removed;
        } else if (::unlinkat(dirfd(dir), entry->d_name, 0) != 0) {
            return last_error();
        }
    }
    stream->reset();
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return last_error();
    return {};
}

}  // namespace

// ENOTDIR counts as well: when "a" is a regular file, looking up "a/b" answers ENOTDIR, and
// nothing can exist at that path.
bool IoError::not_found() const { return code == ENOENT || code == ENOTDIR; }

IoError io_error(int code) {
    // strerror is not thread-safe; the GNU strerror_r answers a pointer.
    char buffer[256];
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return IoError{code, fmt::format("{} (os error {})", text, code)};
}

void set_fault_injector(FaultInjector injector) {
    std::lock_guard lock(g_injector_mutex);
    g_injector = std::move(injector);
    // Stored after the injector is in place, with release order matching the acquire load in
    // injected. An empty injector stores false, which switches injection off.
    g_injector_set.store(static_cast<bool>(g_injector), std::memory_order_release);
}

int injected_fault(FileOp op, const std::string& path) { return injected(op, path); }

// Only the last component is kept from being followed; links in the folders leading to it are
// resolved as usual.
IoResult<FileInfo> stat_nofollow(const std::string& path) {
    if (holds_nul(path)) return nul_refused();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    return info_of(st);
}

IoResult<FileInfo> stat_follow(const std::string& path) {
    if (holds_nul(path)) return nul_refused();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return info_of(st);
}

// Every component has to exist, or realpath fails. Given a null buffer it allocates the result
// with malloc, hence free as the deleter.
IoResult<std::string> canonicalize(const std::string& path) {
    if (holds_nul(path)) return nul_refused();
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (!resolved) return last_error();
    return std::string(resolved.get());
}

IoResult<std::vector<DirEntry>> list_dir(const std::string& path) {
    if (holds_nul(path)) return nul_refused();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return list_dir_fd(fd);
}

// Since the duplicate shares its reading position with the caller's descriptor, two listings of
// the same open File must not overlap: each would move the other's place.
IoResult<std::vector<DirEntry>> list_dir(const File& dir) {
    // The stream takes its descriptor over; the caller keeps its own.
    int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return last_error();
    // A duplicate shares the reading position: start from the first entry.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        int code = errno;
        ::close(fd);
        return std::unexpected(io_error(code));
    }
    return list_dir_fd(fd);
}

namespace {

// Owns fd from the start and closes it on every way out. Entries come in the order the file system
// gives them, unsorted. The listing is all or nothing: an error midway drops the entries gathered
// so far, and at_entry marks it as a failure while reading entries rather than while opening the
// folder.
IoResult<std::vector<DirEntry>> list_dir_fd(int fd) {
    auto stream = dir_stream(fd);
    if (!stream) return std::unexpected(stream.error());
    DIR* dir = stream->get();
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno == 0) return entries;
            IoError failed = io_error(errno);
            failed.at_entry = true;
            return std::unexpected(failed);
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        DirEntry item;
        item.name = entry->d_name;
        switch (entry->d_type) {
        case DT_REG: item.kind = FileKind::Regular; break;
        case DT_DIR: item.kind = FileKind::Directory; break;
        case DT_LNK: item.kind = FileKind::Symlink; break;
        // Without a type from the folder itself, the entry is looked up on its own.
        // AT_SYMLINK_NOFOLLOW keeps a link reported as Symlink, as DT_LNK would be.
        case DT_UNKNOWN: {
            struct stat st {};
            if (::fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                IoError failed = io_error(errno);
                failed.at_entry = true;
                return std::unexpected(failed);
            }
            item.kind = kind_of(st.st_mode);
            break;
        }
        default: item.kind = FileKind::Other; break;
        }
        entries.push_back(std::move(item));
    }
}

}  // namespace

IoStatus make_dirs(const std::string& path, mode_t mode) {
    if (holds_nul(path)) return nul_refused();
    if (int code = injected(FileOp::MakeDir, path)) return std::unexpected(io_error(code));
    // The folders that do not exist yet, innermost first.
    std::vector<std::filesystem::path> missing;
    // Climbs from the full path towards the root until something exists. For "/a/b/c" with only
    // "/a" present, missing holds "/a/b/c" then "/a/b", and the reversed loop below creates "/a/b"
    // first.
    for (std::filesystem::path folder(path); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) break;
        if (errno != ENOENT) return last_error();
        missing.push_back(folder);
    }
    // Each new folder is synced into its parent, so a synced file inside it
    // never sits in a folder whose own name was lost to a power cut.
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        // EEXIST is accepted because another process may have made the same folder since the
        // lookup. Whether the name really is a folder is settled by the final stat.
        if (::mkdir(folder->c_str(), mode) != 0 && errno != EEXIST) return last_error();
        (void)sync_dir(folder->parent_path().string());
    }
    // Needed even when nothing was missing: a regular file at the path also ends the climb at
    // once, and only this check turns it into ENOTDIR.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return last_error();
    if (!S_ISDIR(info.st_mode)) return std::unexpected(io_error(ENOTDIR));
    return {};
}

// Unlike make_dirs, this makes a single folder: its parent must exist, and a name already taken is
// an error (EEXIST). The umask may narrow the 0755.
IoStatus make_dir(const std::string& path) {
    if (holds_nul(path)) return nul_refused();
    if (int code = injected(FileOp::MakeDir, path)) return std::unexpected(io_error(code));
    if (::mkdir(path.c_str(), 0755) != 0) return last_error();
    return {};
}

// An existing file at the target is replaced in one step, so a reader finds either the old file or
// the new one. Both paths must lie on the same file system, or rename answers EXDEV.
IoStatus rename_replace(const std::string& from, const std::string& to) {
    if (holds_nul(from) || holds_nul(to)) return nul_refused();
    if (int code = injected(FileOp::Rename, from)) return std::unexpected(io_error(code));
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

// The kernel tests for the target and renames in one operation, answering EEXIST if the name is
// taken. A separate check beforehand would leave a gap in which another process could create it.
IoStatus rename_noreplace(const std::string& from, const std::string& to) {
    if (holds_nul(from) || holds_nul(to)) return nul_refused();
    if (int code = injected(FileOp::Rename, from)) return std::unexpected(io_error(code));
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return last_error();
    return {};
}

IoStatus remove_file(const std::string& path) {
    if (holds_nul(path)) return nul_refused();
    if (int code = injected(FileOp::RemoveFile, path)) return std::unexpected(io_error(code));
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

IoStatus remove_tree(const std::string& path) {
    if (holds_nul(path)) return nul_refused();
    if (int code = injected(FileOp::RemoveTree, path)) return std::unexpected(io_error(code));
    return remove_tree_at(AT_FDCWD, path.c_str());
}

IoStatus sync_dir(const std::string& path) {
    if (holds_nul(path)) return nul_refused();
    if (int code = injected(FileOp::SyncDir, path)) return std::unexpected(io_error(code));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    int result = ::fsync(fd);
    // Saved before close, which may overwrite errno; the value matters only when fsync failed.
    int code = errno;
    ::close(fd);
    if (result != 0) return std::unexpected(io_error(code));
    return {};
}

// ---------------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
    // Without this test a self-assignment would close the very descriptor it is meant to keep.
    if (this != &other) {
        close();
        m_path = std::move(other.m_path);
        m_fd = other.release();
    }
    return *this;
}

File::~File() { close(); }

// Hands the descriptor to the caller, who must close it. The File is left at -1, so its destructor
// does nothing.
int File::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void File::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

IoResult<FileInfo> File::info() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return last_error();
    return info_of(st);
}

IoResult<std::string> File::read_capped(std::uint64_t cap) const {
    // Start from the stated size when it is known, so a whole read needs one
    // allocation; the cap bounds the growth when the file grows meanwhile.
    struct stat st {};
    std::uint64_t hint = 0;
    if (::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) hint = static_cast<std::uint64_t>(st.st_size);
    return read_capped(cap, hint);
}

// Reads from the descriptor's current position up to the end or to cap bytes, whichever comes
// first. A longer file yields its first cap bytes without an error, so a caller that must notice
// the excess has to ask for one byte more than it accepts.
IoResult<std::string> File::read_capped(std::uint64_t cap, std::uint64_t stated_size) const {
    std::string bytes;
    // The extra byte lets the end of the file be seen without growing: a stated size of 10000
    // gives a buffer of 10001, the first read may fill 10000, and the next finds room for one byte
    // and gets 0. A stated size of 0 still starts at 4096 bytes, or at the cap if that is smaller.
    std::uint64_t first = std::min<std::uint64_t>(stated_size + 1, cap);
    bytes.resize(static_cast<std::size_t>(std::max<std::uint64_t>(first, std::min<std::uint64_t>(cap, 4096))));
    std::size_t filled = 0;
    while (filled < cap) {
        // Doubles a full buffer but never past the cap: with a cap of 10000 it goes 4096, 8192,
        // 10000. The loop runs only while filled is below the cap, so a full buffer here can
        // always grow and read is not asked for 0 bytes.
        if (filled == bytes.size())
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes.size() * 2)));
        ssize_t got = ::read(m_fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

// Repeats until everything is taken, since write may accept only a part. On failure the bytes
// already written stay in the file. The injector is asked once per call, not once per write, and
// also for empty input.
IoStatus File::write_all(std::string_view bytes) const {
    if (int code = injected(FileOp::Write, m_path)) return std::unexpected(io_error(code));
    while (!bytes.empty()) {
        ssize_t put = ::write(m_fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A write that takes nothing would loop for ever: treat it as a full device.
        if (put == 0) return std::unexpected(io_error(ENOSPC));
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

IoStatus File::sync() const {
    if (int code = injected(FileOp::Sync, m_path)) return std::unexpected(io_error(code));
    if (::fsync(m_fd) != 0) return last_error();
    return {};
}

IoStatus File::set_mtime(std::int64_t mtime_ns) const {
    timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only the second element, the modification time, is set. For
    // example 1'500'000'000 becomes 1 s and 500'000'000 ns.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = mtime_ns / 1'000'000'000;
    times[1].tv_nsec = mtime_ns % 1'000'000'000;
    if (::futimens(m_fd, times) != 0) return last_error();
    return {};
}

IoResult<File> open_read_nofollow(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
    return open_with(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

IoResult<File> open_dir(const std::string& path) { return open_with(path, O_RDONLY | O_DIRECTORY); }

IoResult<File> open_read_nofollow_at(const File& dir, const std::string& name) {
    if (holds_nul(name)) return nul_refused();
    int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return last_error();
    // The File's path is just the name relative to dir. It serves as the label given to the fault
    // injector and cannot be reopened without that folder.
    return File(fd, name);
}

IoResult<File> create_new_at(const File& dir, const std::string& name) {
    if (holds_nul(name)) return nul_refused();
    if (int code = injected(FileOp::CreateFile, name)) return std::unexpected(io_error(code));
    // O_CREAT with O_EXCL fails with EEXIST if the name is taken by anything, a dangling link
    // included, so success means that this call made the file.
    int fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
    return File(fd, name);
}

IoResult<File> open_rw_nofollow_at(const File& dir, const std::string& name) {
    if (holds_nul(name)) return nul_refused();
    int fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return last_error();
    return File(fd, name);
}

IoStatus link_open_file_at(const File& file, const File& dir, const std::string& name) {
    if (holds_nul(name)) return nul_refused();
    if (int code = injected(FileOp::Link, name)) return std::unexpected(io_error(code));
    // linkat with AT_EMPTY_PATH needs a capability; the descriptor's entry
    // under /proc names the same open file to any process of the user.
    std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    // AT_SYMLINK_FOLLOW is what makes this work: the /proc entry is a link, and without the flag
    // linkat would try to link that entry itself. A name already taken answers EEXIST, and dir
    // must be on the file's own file system.
    if (::linkat(AT_FDCWD, self.c_str(), dir.fd(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) return last_error();
    return {};
}

IoStatus rename_noreplace_at(const File& dir, const std::string& from, const std::string& to) {
    if (holds_nul(from) || holds_nul(to)) return nul_refused();
    if (int code = injected(FileOp::Rename, from)) return std::unexpected(io_error(code));
    if (::syscall(SYS_renameat2, dir.fd(), from.c_str(), dir.fd(), to.c_str(), RENAME_NOREPLACE) != 0)
        return last_error();
    return {};
}

IoResult<FileInfo> stat_nofollow_at(const File& dir, const std::string& name) {
    if (holds_nul(name)) return nul_refused();
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return info_of(st);
}

IoStatus remove_file_at(const File& dir, const std::string& name) {
    if (holds_nul(name)) return nul_refused();
    if (int code = injected(FileOp::RemoveFile, name)) return std::unexpected(io_error(code));
    if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) return last_error();
    return {};
}

// Tests whether the folder's file system would take a file of this size; nothing stays reserved.
// The space goes to a file without a name, which vanishes when its descriptor closes on return.
IoStatus reserve_space_in(const File& dir, std::uint64_t bytes) {
    if (int code = injected(FileOp::Reserve, ".")) return std::unexpected(io_error(code));
    int fd = ::openat(dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Older file systems refuse nameless files with EISDIR or EOPNOTSUPP.
        if (errno == EISDIR) return std::unexpected(io_error(EOPNOTSUPP));
        return last_error();
    }
    File file(fd, ".");
    // fallocate refuses a length of 0, so for zero bytes having been able to create the file is
    // the whole answer.
    if (bytes == 0) return {};
    // Past this limit the cast to off_t below would not keep the value.
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(io_error(EFBIG));
    int rc;
    do {
        rc = ::fallocate(fd, 0, 0, static_cast<off_t>(bytes));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_error();
    return {};
}

// The path holds only while this process runs and the File stays open; once the descriptor is
// closed, its number may come to mean another file.
IoResult<std::string> descriptor_path(const File& file) {
    // Another process may follow this process's descriptors only while this
    // one is dumpable; this process itself always may, so the check below
    // would not show it.
    if (::prctl(PR_GET_DUMPABLE) != 1) return std::unexpected(io_error(EACCES));
    std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file.fd());
    auto opened = file.info();
    if (!opened) return std::unexpected(opened.error());
    auto reached = stat_follow(path);
    if (!reached) return std::unexpected(reached.error());
    // Device and inode together identify a file, so equal pairs show that the path leads to the
    // file that is open.
    if (reached->device != opened->device || reached->inode != opened->inode) return std::unexpected(io_error(EXDEV));
    return path;
}

IoResult<File> open_read_follow(const std::string& path) { return open_with(path, O_RDONLY | O_NONBLOCK); }

// The kind is checked on the open descriptor, not on the path, so renaming something else onto the
// name afterwards cannot change what was checked. The non-blocking open lets a FIFO reach this
// check instead of hanging before it.
IoResult<File> open_regular_read(const std::string& path) {
    auto file = open_read_nofollow(path);
    if (!file) return file;
    auto info = file->info();
    if (!info) return std::unexpected(info.error());
    if (info->kind == FileKind::Directory) return std::unexpected(io_error(EISDIR));
    if (info->kind != FileKind::Regular) return std::unexpected(io_error(EINVAL));
    return file;
}

IoResult<File> create_new(const std::string& path) {
    if (int code = injected(FileOp::CreateFile, path)) return std::unexpected(io_error(code));
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

// Existing content is cut to nothing by the open itself, before the caller has written anything.
IoResult<File> create_truncate(const std::string& path) {
    if (int code = injected(FileOp::CreateFile, path)) return std::unexpected(io_error(code));
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0644);
}

IoResult<File> open_or_create_rw(const std::string& path) {
    if (int code = injected(FileOp::CreateFile, path)) return std::unexpected(io_error(code));
    return open_with(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
}

// Opened for reading and writing because an exclusive lock needs a writable descriptor. An
// existing file keeps its content.
IoResult<File> open_lock_file(const std::string& path) {
    auto file = open_or_create_rw(path);
    if (!file) return file;
    auto info = file->info();
    if (!info) return std::unexpected(info.error());
    if (info->kind != FileKind::Regular) return std::unexpected(io_error(EINVAL));
    return file;
}

IoResult<std::string> read_regular_capped(const std::string& path, std::uint64_t cap) {
    auto file = open_regular_read(path);
    if (!file) return std::unexpected(file.error());
    return file->read_capped(cap);
}

namespace {

// Whether the kernel has openat2; learned at the first call. Until then, and
// on a kernel that has it, every open goes through openat2.
std::atomic<bool> g_openat2_missing{false};

// openat2 with the given resolve flags; ENOSYS when the kernel lacks it.
int openat2_call(int dirfd, const char* path, int flags, std::uint64_t resolve) {
    // Relaxed order is enough: the flag protects no other data, and a thread that sees it late
    // merely makes one more call that fails.
    if (g_openat2_missing.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    // The mode stays 0, and the walk passes none either, so flags should be for opening something
    // that exists, without O_CREAT.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve;
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere moved under the lookup; the kernel
        // asks for a retry rather than risk an escape.
        if (errno == EAGAIN && attempt < 64) continue;
        // A system call filter that does not know openat2 may answer EPERM
        // instead of ENOSYS; the walk gives the same guarantee either way.
        if (errno == ENOSYS || errno == EPERM) {
            g_openat2_missing.store(true, std::memory_order_relaxed);
            errno = ENOSYS;
        }
        return -1;
    }
}

// Splits at "/" and drops empty parts: "/a//b/" gives "a" and "b". The results are views into the
// argument, whose text must outlive them.
std::vector<std::string_view> components(std::string_view relative) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        if (end > start) names.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The walk without openat2: every folder on the way is opened on its own
// with O_NOFOLLOW | O_DIRECTORY, so a link at any step fails (ELOOP or
// ENOTDIR) instead of being followed.
IoResult<File> walk_beneath(int root_fd, const std::vector<std::string_view>& names, int flags,
                            const std::string& label) {
    if (names.empty()) {
        int fd = ::openat(root_fd, ".", flags | O_CLOEXEC);
        if (fd < 0) return last_error();
        return File(fd, label);
    }
    int current = root_fd;
    // Owns the folder reached so far. Assigning the next one closes the previous, which is no
    // longer needed because the new one has already been opened from it. root_fd belongs to the
    // caller and is not closed here.
    File step;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        std::string name(names[i]);
        int fd = ::openat(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // A link opened with O_PATH | O_DIRECTORY | O_NOFOLLOW answers
            // ENOTDIR; say what openat2 says.
            int code = errno;
            struct stat st {};
            if (code == ENOTDIR && ::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                code = ELOOP;
            return std::unexpected(io_error(code));
        }
        step = File(fd, label);
        current = fd;
    }
    std::string last(names.back());
    int fd = ::openat(current, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    return File(fd, label);
}

}  // namespace

// Acts on the whole process. Turning it off does not claim that openat2 exists; the next open
// simply tries it again.
void force_openat_walk(bool on) { g_openat2_missing.store(on, std::memory_order_relaxed); }

IoResult<File> open_no_links(const std::string& absolute, int flags) {
    if (holds_nul(absolute)) return nul_refused();
    if (absolute.empty() || absolute.front() != '/') return std::unexpected(io_error(EINVAL));
    int fd = openat2_call(AT_FDCWD, absolute.c_str(), flags, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) return File(fd, absolute);
    if (errno != ENOSYS) return last_error();
    int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return last_error();
    // Keeps the root open for the length of the walk and closes it afterwards, since walk_beneath
    // does not own the descriptor it starts from.
    File root_file(root, "/");
    return walk_beneath(root, components(absolute), flags, absolute);
}

IoResult<File> open_beneath(const File& root, std::string_view relative, int flags) {
    std::string text(relative);
    if (holds_nul(text)) return nul_refused();
    auto names = components(relative);
    // Both names are refused outright, even where the path would stay inside the root, as in
    // "a/../b". The check comes before either way of opening, so both give the same answer, and
    // EXDEV is also what openat2 reports for an escape.
    for (auto name : names)
        if (name == "." || name == "..") return std::unexpected(io_error(EXDEV));
    // Leading or repeated separators name nothing: a leading one would make
    // the path absolute, which openat2 refuses as an escape.
    text.clear();
    // Rebuilds the path from its parts, so "/a//b/" becomes "a/b". A path with no parts becomes
    // "." and opens the root itself.
    for (auto name : names) {
        if (!text.empty()) text += '/';
        text += name;
    }
    if (names.empty()) text = ".";
    int fd = openat2_call(root.fd(), text.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (fd >= 0) return File(fd, text);
    if (errno != ENOSYS) return last_error();
    return walk_beneath(root.fd(), names, flags, text);
}

}  // namespace platform
