#pragma once
// Names of the app's own folders as the web view can hold them.
//
// The web view keeps every file name as Unicode text: a path it is given is
// converted from the file name encoding (UTF-8 unless G_FILENAME_ENCODING
// says otherwise), and a path that does not convert becomes an empty one, so
// it would keep its storage and cache in the working directory and lose them
// at the next start. A file:// address does no better: its escapes come back
// as the same bytes, which then do not convert either. So a folder whose path
// holds such bytes (a home "/home/Jos\xe9" made on a Latin-1 system) is
// handed to the web view under another name of the same folder: the entry
// /proc/<pid>/fd/<n> of a descriptor this process keeps open on it. That name
// is ASCII, and the web view's own processes (this process's children, the
// same user, the same /proc) reach the folder through it for as long as the
// descriptor stays open. A folder whose path converts is handed over as it
// is.
//
// Whatever name it is given, the web view's storage also has a length limit.
// The page's storage is a SQLite database, and SQLite opens no file whose
// path, every link resolved, is longer than its Unix layer's 512 bytes; the
// web view then runs on with a storage that keeps nothing, and the history is
// lost at the next reload. A short name is no way round it: SQLite resolves
// it (a /proc descriptor entry too) into the folder's own long path before
// it opens anything. So a folder whose own path leaves no room for the
// storage's longest file cannot be used at all.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_ops.hpp"

namespace shell {

// SQLite's limit on the full path of a file it opens (its Unix layer's
// MAX_PATHNAME), and the longest file name of the page's storage below the
// web view's base data folder, with the "-journal" SQLite writes beside it.
// WebKit names the file after the page's origin, app://localhost.
inline constexpr std::size_t STORAGE_PATH_LIMIT = 512;
inline constexpr std::string_view LONGEST_STORAGE_FILE = "/localstorage/app_localhost_0.localstorage-journal";

// The longest path, links resolved, of a base data folder in which the web
// view can keep the page's storage.
inline constexpr std::size_t LONGEST_STORAGE_BASE = STORAGE_PATH_LIMIT - LONGEST_STORAGE_FILE.size();

// True when the web view can hold the path as it is.
bool web_view_can_hold(const std::string& path);

// The name under which the web view reaches the folder at `path`, which
// `held` is open on: the path itself when the web view can hold it, else the
// descriptor's entry under /proc, checked to lead to that same folder. The
// caller keeps `held` open for as long as the web view may use the name.
// Fails with the system's error when no name reaches it.
[[nodiscard]] platform::IoResult<std::string> web_view_folder_name(const std::string& path,
                                                                   const platform::File& held);

// A path as the user sees it: valid UTF-8 whatever bytes the name holds.
std::string display_path(const std::string& path);

}  // namespace shell
