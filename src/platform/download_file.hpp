#pragma once
// The file a download is written into, made here in the download folder
// before the web view writes to it.
//
// The web view reports every failure of a saved file as a cancelled load,
// whatever the system said, so the cause is found here instead: a folder that
// cannot take a new file (read-only, missing, not a folder) fails when the
// file is created, with the system's text, before anything is written; a
// write that fails later (no space, a quota) is explained afterwards by a look
// at the folder: is it still there, has its volume room for the whole file,
// would the file system grant that much.
//
// The name is created with O_EXCL | O_NOFOLLOW beneath the open folder, so a
// name taken meanwhile (by a file or a link) is never written through: the
// next free name is taken instead. The web view then writes into this very
// file, and removes it itself when its write fails; a file made here that the
// web view never wrote is removed with discard_download_file.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_ops.hpp"

namespace platform {

struct DownloadFile {
    std::string folder;  // the download folder's path, as given
    File dir;            // that folder, open
    std::string name;    // the name the file was created under
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    std::string path() const;
};

// Makes the folder when it is missing, then creates a new empty file in it
// under the first free name of "name.ext", "name (2).ext", "name (3).ext"…
// `name` must be one plain file name. Fails with the system's error of the
// folder or of the creation.
[[nodiscard]] IoResult<DownloadFile> create_download_file(const std::string& folder, const std::string& name);

// Why writing `needed` bytes into the file's folder fails: the folder's path
// no longer leads to it (ENOENT or the lookup's own error), its volume has
// less room than that (ENOSPC), or the file system refuses a file of that
// size there (its own error: EROFS, EACCES, EDQUOT, ENOSPC…). Nothing when
// none of these holds.
[[nodiscard]] std::optional<IoError> download_failure_cause(const DownloadFile& file, std::uint64_t needed);

// Removes the file when its name still holds the file created; whatever
// has taken the name since is left alone.
void discard_download_file(const DownloadFile& file);

}  // namespace platform
