#pragma once
// POSIX file operations for the document registry and the text cache. Every
// system call is wrapped here once and keeps its errno, so callers can tell
// "not found" from other failures and word the rest with the system's text.
//
// Files that must be regular files are opened with O_NOFOLLOW | O_NONBLOCK |
// O_CLOEXEC and checked with fstat on the descriptor: a link, a FIFO or a
// device is refused and never opened blocking. Every read takes a cap.
//
// Tests can make any operation fail (or do anything else, such as kill the
// process) through the fault injector: it is asked before each mutating call
// with the operation and its path, and a non-zero answer is taken as the errno
// of that call.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct IoError {
    int code = 0;
    std::string text;  // the system's text with the error number
    bool at_entry = false;  // list_dir: the folder opened, one of its entries could not be read
    bool not_found() const;
};

IoError io_error(int code);

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = IoResult<void>;

enum class FileKind { Regular, Directory, Symlink, Other };

struct FileInfo {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;  // status change: a rename sets it
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;  // the names it has (hard links); 0 once its last name is removed
};

// Status of a path: lstat (the last component is not followed) or stat.
[[nodiscard]] IoResult<FileInfo> stat_nofollow(const std::string& path);
[[nodiscard]] IoResult<FileInfo> stat_follow(const std::string& path);

// realpath: every link resolved.
[[nodiscard]] IoResult<std::string> canonicalize(const std::string& path);

struct DirEntry {
    std::string name;
    FileKind kind = FileKind::Other;  // as the listing reports it, links not followed
};
// The entries of a folder without "." and "..", in the order of the listing.
[[nodiscard]] IoResult<std::vector<DirEntry>> list_dir(const std::string& path);

// mkdir -p, each new folder made with `mode`; an existing folder is fine.
[[nodiscard]] IoStatus make_dirs(const std::string& path, mode_t mode = 0755);
// mkdir of one folder; fails when something exists at the path.
[[nodiscard]] IoStatus make_dir(const std::string& path);

// rename(2): replaces a file of the target name.
[[nodiscard]] IoStatus rename_replace(const std::string& from, const std::string& to);
// Renames a folder onto a target that must not exist (renameat2 RENAME_NOREPLACE).
[[nodiscard]] IoStatus rename_noreplace(const std::string& from, const std::string& to);

[[nodiscard]] IoStatus remove_file(const std::string& path);
// Removes a folder with everything in it, never following a link inside it.
[[nodiscard]] IoStatus remove_tree(const std::string& path);

// fsync of a folder, so that a rename inside it survives a power cut.
[[nodiscard]] IoStatus sync_dir(const std::string& path);

// An open descriptor, closed on destruction.
class File {
public:
    File() = default;
    File(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    File(File&& other) noexcept : m_path(std::move(other.m_path)) { m_fd = other.release(); }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return m_fd; }
    // The path or name it was opened by, as the fault injector is told it.
    const std::string& path() const { return m_path; }
    int release();
    void close();

    [[nodiscard]] IoResult<FileInfo> info() const;
    // Reads until end of file or until `cap` bytes came, whichever is first.
    [[nodiscard]] IoResult<std::string> read_capped(std::uint64_t cap) const;
    // The same, when the caller already knows the stated size.
    [[nodiscard]] IoResult<std::string> read_capped(std::uint64_t cap, std::uint64_t stated_size) const;
    [[nodiscard]] IoStatus write_all(std::string_view bytes) const;
    [[nodiscard]] IoStatus sync() const;
    // Sets the modification time (nanoseconds since the epoch).
    [[nodiscard]] IoStatus set_mtime(std::int64_t mtime_ns) const;

private:
    int m_fd = -1;
    std::string m_path;  // for the fault injector only
};

// Opens for reading without following a link at the last component. A link
// fails with ELOOP. The caller checks the kind through info().
[[nodiscard]] IoResult<File> open_read_nofollow(const std::string& path);
// Opens for reading, following links (O_NONBLOCK still keeps a FIFO from hanging).
[[nodiscard]] IoResult<File> open_read_follow(const std::string& path);
// Opens a file that must be a regular file, not following links; a link, a
// FIFO, a device or a folder answers ENOTSUP-like errors (ELOOP, EISDIR, EINVAL).
[[nodiscard]] IoResult<File> open_regular_read(const std::string& path);
// Creates a new file for writing; fails when the name exists.
[[nodiscard]] IoResult<File> create_new(const std::string& path);
// Creates or truncates a file for writing; never follows a link at the name.
[[nodiscard]] IoResult<File> create_truncate(const std::string& path);
// Opens for reading and writing, creating without truncating; a link at the
// name fails with ELOOP.
[[nodiscard]] IoResult<File> open_or_create_rw(const std::string& path);
// A lock file: opened as open_or_create_rw, and refused with EINVAL unless it
// is a regular file (a folder, FIFO or device is never waited on).
[[nodiscard]] IoResult<File> open_lock_file(const std::string& path);

// A folder opened for lookups of its entries (openat), so that reading many
// files of one folder does not walk the whole path for each.
[[nodiscard]] IoResult<File> open_dir(const std::string& path);
// Opens an entry of the folder for reading, not following a link at it.
[[nodiscard]] IoResult<File> open_read_nofollow_at(const File& dir, const std::string& name);
// Creates a new file for reading and writing in the folder; fails with EEXIST
// when the name is taken, by a link too (O_EXCL never follows one).
[[nodiscard]] IoResult<File> create_new_at(const File& dir, const std::string& name);
// Opens an entry of the folder for reading and writing, not following a link
// at it and never blocking on a FIFO. The caller checks the kind.
[[nodiscard]] IoResult<File> open_rw_nofollow_at(const File& dir, const std::string& name);
// Gives the open file one more name in the folder (linkat); fails with EEXIST
// when the name is taken, and with the file system's error where it has no
// hard links (EPERM, EOPNOTSUPP) or where /proc is missing (ENOENT).
[[nodiscard]] IoStatus link_open_file_at(const File& file, const File& dir, const std::string& name);
// Renames an entry of the folder onto a name that must be free (EEXIST).
[[nodiscard]] IoStatus rename_noreplace_at(const File& dir, const std::string& from, const std::string& to);
// Status of an entry of the folder, not following a link at it.
[[nodiscard]] IoResult<FileInfo> stat_nofollow_at(const File& dir, const std::string& name);
// Removes a file (never a folder) from the folder.
[[nodiscard]] IoStatus remove_file_at(const File& dir, const std::string& name);
// Asks the folder's file system for `bytes` of space in a nameless file
// (O_TMPFILE, then fallocate) and frees it again at once: the answer is why
// writing that much into the folder would fail, if it would. A file system
// that cannot make nameless files or reserve space answers EOPNOTSUPP.
[[nodiscard]] IoStatus reserve_space_in(const File& dir, std::uint64_t bytes);

// Opening beneath a granted folder, so that a rename race cannot lead outside
// it: between a check of a path and its open, a folder on the way may be
// exchanged for a link (renameat2 RENAME_EXCHANGE). These opens refuse a link
// at every component at the moment of the open, not only at the last one:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it,
// else a walk of openat calls with O_NOFOLLOW | O_DIRECTORY from the root's
// descriptor. A link on the way fails with ELOOP (the kernel's answer to
// both); with O_PATH | O_NOFOLLOW a link at the last component is opened
// itself, as open(2) does.
//
// Opens an absolute path with no link at any component (the grant's root,
// already in canonical form).
[[nodiscard]] IoResult<File> open_no_links(const std::string& absolute, int flags);
// Opens `relative` ("/"-separated names, leading and repeated separators
// ignored; "." and ".." are refused with EXDEV, as openat2 does for an
// escape) beneath the open folder `root`; an
// empty `relative` opens the root itself again with `flags`.
[[nodiscard]] IoResult<File> open_beneath(const File& root, std::string_view relative, int flags);
// The entries of an open folder (read with O_RDONLY | O_DIRECTORY), as list_dir.
[[nodiscard]] IoResult<std::vector<DirEntry>> list_dir(const File& dir);

// A path of the open file or folder that this process's children can
// follow whatever bytes its own path holds: the descriptor's entry
// /proc/<pid>/fd/<n>, valid while the descriptor stays open. Fails with the
// system's error where that entry does not lead back to it (no /proc) or
// where other processes may not follow it (this process is not dumpable).
[[nodiscard]] IoResult<std::string> descriptor_path(const File& file);

// The whole content of a regular file, capped (see open_regular_read).
[[nodiscard]] IoResult<std::string> read_regular_capped(const std::string& path, std::uint64_t cap);

// ---------------------------------------------------------------------------
// Fault injection, for tests only.

enum class FileOp { CreateFile, Write, Sync, Rename, RemoveFile, RemoveTree, MakeDir, SyncDir, Reserve, Link, Lock };

// Answers 0 to let the call run, or the errno that the call fails with.
using FaultInjector = std::function<int(FileOp op, const std::string& path)>;
void set_fault_injector(FaultInjector injector);
// Asks the injector about a call wrapped elsewhere in platform/ (the file
// locks); 0 lets the call run, as when no injector is set.
int injected_fault(FileOp op, const std::string& path);
// Makes the beneath opens take the openat walk, as on a kernel without
// openat2 (true), or try openat2 again (false).
void force_openat_walk(bool on);

}  // namespace platform
