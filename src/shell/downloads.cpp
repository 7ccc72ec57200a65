#include "shell/downloads.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/download_file.hpp"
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

// One download from the page, from its destination to its end. The file is
// made here when the destination is decided (see platform/download_file):
// `file` holds it from then on, or `refused` says why none could be made and
// the download is cancelled. On failure the reason is this one, or the cause
// found in the folder, since the web view's own error names none.
struct DownloadState {
    App* app;
    std::optional<platform::DownloadFile> file;
    std::string refused;
    bool failed = false;
};

// The reason shown after "Salvataggio del file non riuscito: ".
std::string folder_failure(const std::string& folder, const platform::IoError& error) {
    return fmt::format("cartella {}: {}", folder, error.text);
}

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    std::string folder = download_folder().string();
    auto made = platform::create_download_file(folder, safe_download_name(suggested ? suggested : ""));
    if (!made) {
        state->refused = folder_failure(folder, made.error());
        webkit_download_cancel(download);
        return TRUE;
    }
    gchar* uri = g_filename_to_uri(made->path().c_str(), nullptr, nullptr);
    if (!uri) {
        platform::discard_download_file(*made);
        state->refused = folder_failure(folder, platform::io_error(EINVAL));
        webkit_download_cancel(download);
        return TRUE;
    }
    state->file = std::move(*made);
    // The web view opens the destination without O_EXCL and writes into the
    // file made above; it must not first remove it, as it does when it may
    // overwrite, or a link put at the name meanwhile would be followed.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

// The size the whole file needed, as the page's blob stated it.
std::uint64_t needed_bytes(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    std::uint64_t stated = response ? webkit_uri_response_get_content_length(response) : 0;
    return std::max<std::uint64_t>(stated, webkit_download_get_received_data_length(download));
}

std::string failure_reason(WebKitDownload* download, const DownloadState& state, const GError* error) {
    if (!state.refused.empty()) return state.refused;
    if (state.file) {
        if (auto cause = platform::download_failure_cause(*state.file, needed_bytes(download)))
            return folder_failure(state.file->folder, *cause);
    }
    return error && error->message ? error->message : "";
}

void download_failed(WebKitDownload* download, GError* error, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    state->failed = true;
    nlohmann::ordered_json payload;
    payload["error"] = failure_reason(download, *state, error);
    // The web view removes what it wrote when its write fails; what is left
    // is a file made here that it never opened.
    if (state->file) platform::discard_download_file(*state->file);
    // The folder is not held open past its download: it may be a volume the
    // user wants to unmount.
    state->file.reset();
    (void)state->app->emit(FILE_SAVE_FAILED_EVENT, payload.dump());
}

void download_finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    state->file.reset();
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
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), state);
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

void install_downloads(App& app, WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(download_started), &app);
}

}  // namespace shell
