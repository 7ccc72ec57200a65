#include "shell/downloads.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <nlohmann/json.hpp>

#include "shell/window.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;

// The user's download folder from the XDG user directories, else the home
// folder, as a desktop file manager would show it.
fs::path download_folder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (folder && *folder) return folder;
    return g_get_home_dir();
}

struct DownloadState {
    App* app;
    bool failed = false;
};

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    fs::path folder = download_folder();
    g_mkdir_with_parents(folder.c_str(), 0700);
    fs::path target = free_download_path(folder, safe_download_name(suggested ? suggested : ""));
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void download_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    state->failed = true;
    nlohmann::ordered_json payload;
    payload["error"] = error && error->message ? error->message : "";
    (void)state->app->emit(FILE_SAVE_FAILED_EVENT, payload.dump());
}

void download_finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    if (state->failed) return;
    const char* uri = webkit_download_get_destination(download);
    gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    nlohmann::ordered_json payload;
    payload["path"] = path ? path : "";
    g_free(path);
    (void)state->app->emit(FILE_SAVED_EVENT, payload.dump());
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* state = new DownloadState{static_cast<App*>(data)};
    // Only the page's own generated files are saved; anything else that
    // reaches here (it should not: navigation away is refused) is dropped.
    WebKitURIRequest* request = webkit_download_get_request(download);
    if (!is_own_blob_uri(request ? webkit_uri_request_get_uri(request) : nullptr)) {
        delete state;
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(download_failed), state);
    g_signal_connect_data(download, "finished", G_CALLBACK(download_finished), state,
                          [](gpointer p, GClosure*) { delete static_cast<DownloadState*>(p); }, GConnectFlags(0));
}

}  // namespace

bool is_own_blob_uri(const char* uri) {
    if (!uri) return false;
    std::string_view text(uri);
    std::string prefix = std::string("blob:") + APP_ORIGIN + "/";
    return text.starts_with(prefix);
}

std::string safe_download_name(std::string_view suggested) {
    // Only the last component counts, so a name can never leave the folder.
    auto slash = suggested.find_last_of('/');
    std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
    std::erase_if(name, [](char c) { return c == '\0' || c == '\n' || c == '\r'; });
    while (!name.empty() && name.front() == '.') name.erase(name.begin());
    return name.empty() ? "download" : name;
}

fs::path free_download_path(const fs::path& folder, const std::string& name) {
    fs::path first = folder / name;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(first, error))) return first;
    fs::path stem = fs::path(name).stem();
    fs::path extension = fs::path(name).extension();
    for (int n = 2;; ++n) {
        fs::path candidate = folder / (stem.string() + " (" + std::to_string(n) + ")" + extension.string());
        if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
    }
}

void install_downloads(App& app, WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(download_started), &app);
}

}  // namespace shell
