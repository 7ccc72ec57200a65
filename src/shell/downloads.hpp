#pragma once
// Files the page offers as downloads (the conversation exports) are saved
// into the user's download folder under the name the page gave, whole or not
// at all, and the page is told where the file went, or why it could not be
// written, in the system's words about the folder. Every offer of the page's
// own files gets exactly one of the two answers.
#include <filesystem>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/app.hpp"

namespace shell {

inline constexpr const char* FILE_SAVED_EVENT = "file-saved";
inline constexpr const char* FILE_SAVE_FAILED_EVENT = "file-save-failed";

// True for a blob address made by the page of the app origin; only such a
// link may start a download.
bool is_own_blob_uri(const char* uri);

// Handles every download of the context: destination, completion, failure.
void install_downloads(App& app, WebKitWebContext* context);

// The name the page asked for, reduced to one plain file name; "download"
// when nothing usable is left.
std::string safe_download_name(std::string_view suggested);

}  // namespace shell
