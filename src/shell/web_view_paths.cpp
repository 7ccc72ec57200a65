#include "shell/web_view_paths.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>

namespace shell {

bool web_view_can_hold(const std::string& path) {
    // The web view's own test: the conversion it makes of every path.
    gchar* text = g_filename_to_utf8(path.c_str(), static_cast<gssize>(path.size()), nullptr, nullptr, nullptr);
    const bool converted = text != nullptr;
    g_free(text);
    return converted;
}

platform::IoResult<std::string> web_view_folder_name(const std::string& path, const platform::File& held) {
    if (web_view_can_hold(path)) return path;
    std::string alias = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held.fd());
    auto opened = held.info();
    if (!opened) return std::unexpected(opened.error());
    // Without /proc (or with another process namespace) the name leads
    // nowhere, or elsewhere: then no name of this folder would do.
    auto reached = platform::stat_follow(alias);
    if (!reached) return std::unexpected(reached.error());
    if (reached->device != opened->device || reached->inode != opened->inode)
        return std::unexpected(platform::io_error(EXDEV));
    return alias;
}

std::string display_path(const std::string& path) {
    gchar* shown = g_filename_display_name(path.c_str());
    std::string text = shown ? shown : "";
    g_free(shown);
    return text;
}

}  // namespace shell
