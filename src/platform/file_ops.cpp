#include "platform/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace platform {
namespace {

std::mutex g_injector_mutex;
std::atomic<bool> g_injector_set{false};
FaultInjector g_injector;

// Asks the test's fault injector, when one is set; 0 lets the call run.
int injected(FileOp op, const std::string& path) {
    if (!g_injector_set.load(std::memory_order_acquire)) return 0;
    FaultInjector copy;
    {
        std::lock_guard lock(g_injector_mutex);
        copy = g_injector;
    }
    return copy ? copy(op, path) : 0;
}

std::unexpected<IoError> last_error() { return std::unexpected(io_error(errno)); }

// A name with a NUL byte in it would reach the kernel cut at the NUL, that
// is as another path: it is refused before any call.
bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }
std::unexpected<IoError> nul_refused() { return std::unexpected(io_error(EINVAL)); }

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A directory stream over an open folder descriptor; the stream owns it.
IoResult<DirStream> dir_stream(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int code = errno;
        ::close(fd);
        return std::unexpected(io_error(code));
    }
    return DirStream(dir, ::closedir);
}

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
    info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    return info;
}

IoResult<File> open_with(const std::string& path, int flags, mode_t mode = 0) {
    if (holds_nul(path)) return nul_refused();
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return last_error();
    return File(fd, path);
}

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
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) return last_error();
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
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
    g_injector_set.store(static_cast<bool>(g_injector), std::memory_order_release);
}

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

IoStatus make_dirs(const std::string& path) {
    if (holds_nul(path)) return nul_refused();
    if (int code = injected(FileOp::MakeDir, path)) return std::unexpected(io_error(code));
    // The folders that do not exist yet, innermost first.
    std::vector<std::filesystem::path> missing;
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
        if (::mkdir(folder->c_str(), 0755) != 0 && errno != EEXIST) return last_error();
        (void)sync_dir(folder->parent_path().string());
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return last_error();
    if (!S_ISDIR(info.st_mode)) return std::unexpected(io_error(ENOTDIR));
    return {};
}

IoStatus make_dir(const std::string& path) {
    if (holds_nul(path)) return nul_refused();
    if (int code = injected(FileOp::MakeDir, path)) return std::unexpected(io_error(code));
    if (::mkdir(path.c_str(), 0755) != 0) return last_error();
    return {};
}

IoStatus rename_replace(const std::string& from, const std::string& to) {
    if (holds_nul(from) || holds_nul(to)) return nul_refused();
    if (int code = injected(FileOp::Rename, from)) return std::unexpected(io_error(code));
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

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
    int code = errno;
    ::close(fd);
    if (result != 0) return std::unexpected(io_error(code));
    return {};
}

// ---------------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        m_path = std::move(other.m_path);
        m_fd = other.release();
    }
    return *this;
}

File::~File() { close(); }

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

IoResult<std::string> File::read_capped(std::uint64_t cap, std::uint64_t stated_size) const {
    std::string bytes;
    std::uint64_t first = std::min<std::uint64_t>(stated_size + 1, cap);
    bytes.resize(static_cast<std::size_t>(std::max<std::uint64_t>(first, std::min<std::uint64_t>(cap, 4096))));
    std::size_t filled = 0;
    while (filled < cap) {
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
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = mtime_ns / 1'000'000'000;
    times[1].tv_nsec = mtime_ns % 1'000'000'000;
    if (::futimens(m_fd, times) != 0) return last_error();
    return {};
}

IoResult<File> open_read_nofollow(const std::string& path) {
    return open_with(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

IoResult<File> open_dir(const std::string& path) { return open_with(path, O_RDONLY | O_DIRECTORY); }

IoResult<File> open_read_nofollow_at(const File& dir, const std::string& name) {
    if (holds_nul(name)) return nul_refused();
    int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return last_error();
    return File(fd, name);
}

IoResult<File> open_read_follow(const std::string& path) { return open_with(path, O_RDONLY | O_NONBLOCK); }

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

IoResult<File> create_truncate(const std::string& path) {
    if (int code = injected(FileOp::CreateFile, path)) return std::unexpected(io_error(code));
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0644);
}

IoResult<File> open_or_create_rw(const std::string& path) {
    if (int code = injected(FileOp::CreateFile, path)) return std::unexpected(io_error(code));
    return open_with(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
}

IoResult<std::string> read_regular_capped(const std::string& path, std::uint64_t cap) {
    auto file = open_regular_read(path);
    if (!file) return std::unexpected(file.error());
    return file->read_capped(cap);
}

std::optional<std::string> opened_path(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

}  // namespace platform
