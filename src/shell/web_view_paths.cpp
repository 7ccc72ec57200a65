/*
 * Tries GLib's file name conversion to choose between a folder's own path and its descriptor's
 * name, and separately makes readable text for messages.
 */
#include "shell/web_view_paths.hpp"

#include <glib.h>

namespace shell {

bool web_view_can_hold(const std::string& path) {
    // The web view's own test: the conversion it makes of every path.
    gchar* text = g_filename_to_utf8(path.c_str(), static_cast<gssize>(path.size()), nullptr, nullptr, nullptr);
    const bool converted = text != nullptr;
    // A failed conversion leaves null here, which g_free accepts.
    g_free(text);
    return converted;
}

platform::IoResult<std::string> web_view_folder_name(const std::string& path, const platform::File& held) {
    if (web_view_can_hold(path)) return path;
    return platform::descriptor_path(held);
}

std::string display_path(const std::string& path) {
    // Bytes that do not convert are replaced, so the result is for showing only and may not open
    // the folder.
    gchar* shown = g_filename_display_name(path.c_str());
    std::string text = shown ? shown : "";
    g_free(shown);
    return text;
}

}  // namespace shell
