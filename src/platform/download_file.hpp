#pragma once
// The temporary files a saved download goes through, so that a file in the
// download folder is either whole or absent, whatever stops the app.
//
// States of one save: created (a new file under a temporary name, made with
// O_CREAT | O_EXCL | O_NOFOLLOW beneath the open folder and held open and
// locked) -> committed (its content written through that descriptor and
// synced, the same open file linked, or else renamed after an identity check,
// under the first free name of "name.ext", "name (2).ext"…, the temporary
// name removed, the folder synced) or discarded (the temporary name removed
// if it still holds the file created). Nothing ever writes into the folder by
// a path, so a link put at a name is never followed, and a folder whose name
// is not UTF-8 works as any other.
//
// Invariants: a temporary name is `TEMPORARY_PREFIX`, 16 lowercase hex
// digits and `TEMPORARY_SUFFIX`; a final name never starts with "." (the
// names asked are plain names without leading dots), so the two never meet,
// and it is never longer than the folder takes (the name asked gives way to
// its number). A temporary file is locked (an open-file-description lock,
// where the file system has locks) for as long as its save runs, and its
// name is known to hold it once it is locked: a crash releases the lock, so
// a start-up removes the temporary files nobody holds, and leaves a running
// save of another instance alone.
//
// Once the file has its final name the save has happened: a failure to sync
// the folder after that is reported beside the name, not as a failure, since
// the file is there and whole and a second try would only make a copy.
//
// The web view reports every failure of a file it writes as a cancelled
// load, whatever the system said, so the cause is found here instead (see
// download_failure_cause).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_ops.hpp"

namespace platform {

inline constexpr const char* TEMPORARY_PREFIX = ".vantor-salvataggio-";
inline constexpr const char* TEMPORARY_SUFFIX = ".part";

struct DownloadFile {
    std::string folder;     // the folder's path, as given (any bytes)
    File dir;               // that folder, open
    std::string temp_name;  // the temporary name the file was created under
    File file;              // the file created, open for reading and writing, locked
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // The temporary file's path, for a writer that can only take a path.
    std::string temp_path() const;
};

// A file committed: the name it was given, and the error of the folder's
// sync when that failed after the file had its name.
struct SavedDownload {
    std::string name;
    std::optional<IoError> unsynced_folder;
};

// True for a name of this module's temporary pattern.
bool is_temporary_name(std::string_view name);

// Makes the folder (the user's alone, 0700) when it is missing, then creates
// a new empty temporary file in it. Fails with the system's error of the
// folder or of the creation.
[[nodiscard]] IoResult<DownloadFile> create_download_file(const std::string& folder);

// Copies the whole of `source` (read from its start through its descriptor)
// into the temporary file, syncs it and gives it the first free name of
// `name`, "name (2).ext", "name (3).ext"… in the folder, then syncs the
// folder. A name longer than the folder takes, with its number, is cut
// before its extension (on a character boundary when it is UTF-8).
// `expected_size` is the size the writer of `source` reported: a source of
// another size is refused (EIO), so a file cut short is never kept. Answers
// the name given, with the folder's sync failure if any. On any failure
// before the file has its name the temporary file is discarded and no final
// name holds anything of it.
[[nodiscard]] IoResult<SavedDownload> commit_download_file(DownloadFile& file, const File& source,
                                                           std::uint64_t expected_size, const std::string& name);

// Why writing `needed` bytes into the file's folder fails: the folder's path
// no longer leads to it (ENOENT or the lookup's own error), its volume has
// less room than that (ENOSPC), or the file system refuses a file of that
// size there (its own error: EROFS, EACCES, EDQUOT, ENOSPC…). Nothing when
// none of these holds.
[[nodiscard]] std::optional<IoError> download_failure_cause(const DownloadFile& file, std::uint64_t needed);

// Removes the temporary name when it still holds the file created; whatever
// has taken the name since is left alone. The descriptors are closed.
void discard_download_file(DownloadFile& file);

// Removes, from the folder, the regular files under a temporary name that
// no running save holds: what a crash left. A missing folder is not made.
// Answers how many were removed.
std::size_t remove_leftover_temporaries(const std::string& folder);

}  // namespace platform
