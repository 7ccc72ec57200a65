#include "shell/downloads.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/download_file.hpp"
#include "shell/web_view_paths.hpp"
#include "shell/window.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;

// The web view writes a download by path, and only into a path it can spell
// as a URI; so it writes into a temporary file of the app's own folder
// (private, made by the app, and named to the web view as web_view_paths
// says), and the file is then copied into the download folder through
// descriptors only (see platform/download_file).
constexpr const char* SAVING_FOLDER = "pending-saves";

// The user's download folder from the XDG user directories, else the home
// folder, as a desktop file manager would show it. Any bytes the system
// allows: it is never converted to a text.
std::string download_folder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (folder && *folder) return folder;
    return g_get_home_dir();
}

Result<std::string> saving_folder(App& app) {
    auto local = app.handle().local_data_dir();
    if (!local) return std::unexpected(local.error());
    return (*local / SAVING_FOLDER).string();
}

// The reason shown after "Salvataggio del file non riuscito: ".
std::string folder_failure(const std::string& folder, const platform::IoError& error) {
    return fmt::format("cartella {}: {}", display_path(folder), error.text);
}

// One download from the page, from its destination to its end.
//
// States: started -> destination decided (`target`, the temporary file in
// the download folder, and `staged`, the temporary file the web view writes,
// both made; or `refused` says why not and the download is cancelled) ->
// failed (the web view's write failed or was cancelled: both files are
// discarded and the page hears the failure) or finished (the staged content
// is committed into the download folder on the blocking pool, and the page
// hears the outcome from there). Every download of the page's own files ends
// in exactly one answer to the page.
struct DownloadState {
    App* app;
    std::string name;
    std::optional<platform::DownloadFile> target;
    std::optional<platform::DownloadFile> staged;
    std::string refused;
    bool failed = false;
    SavesUnderWay::Id save = 0;  // what the exit waits for
};

void emit_failure(App& app, const std::string& reason) {
    nlohmann::ordered_json payload;
    payload["error"] = reason;
    (void)app.emit(FILE_SAVE_FAILED_EVENT, payload.dump());
}

// A file whose folder failed to sync is there and whole, so it is reported
// saved; the failure goes with it as a warning, since the name might not
// survive a power cut.
void emit_saved(App& app, const std::string& path, const std::optional<platform::IoError>& unsynced) {
    nlohmann::ordered_json payload;
    payload["path"] = display_path(path);
    if (unsynced) payload["warning"] = unsynced->text;
    (void)app.emit(FILE_SAVED_EVENT, payload.dump());
}

void refuse(WebKitDownload* download, DownloadState& state, std::string reason) {
    state.refused = std::move(reason);
    if (state.target) platform::discard_download_file(*state.target);
    if (state.staged) platform::discard_download_file(*state.staged);
    state.target.reset();
    state.staged.reset();
    webkit_download_cancel(download);
}

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    state->name = safe_download_name(suggested ? suggested : "");
    std::string folder = download_folder();
    auto target = platform::create_download_file(folder);
    if (!target) {
        refuse(download, *state, folder_failure(folder, target.error()));
        return TRUE;
    }
    state->target = std::move(*target);
    auto saving = saving_folder(*state->app);
    if (!saving) {
        refuse(download, *state, saving.error());
        return TRUE;
    }
    auto staged = platform::create_download_file(*saving);
    if (!staged) {
        refuse(download, *state, folder_failure(*saving, staged.error()));
        return TRUE;
    }
    state->staged = std::move(*staged);
    // The staging folder by a name the web view can hold, which the
    // descriptor kept in `staged` keeps valid until the download ends.
    auto reachable = web_view_folder_name(*saving, state->staged->dir);
    if (!reachable) {
        refuse(download, *state, folder_failure(*saving, reachable.error()));
        return TRUE;
    }
    gchar* uri = g_filename_to_uri((*reachable + "/" + state->staged->temp_name).c_str(), nullptr, nullptr);
    if (!uri) {
        refuse(download, *state, folder_failure(*saving, platform::io_error(EINVAL)));
        return TRUE;
    }
    // The web view opens the destination without O_EXCL and writes into the
    // file made above, which is read back through the descriptor kept; it
    // must not first remove it, as it does when it may overwrite.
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
    if (state.staged) {
        if (auto cause = platform::download_failure_cause(*state.staged, needed_bytes(download)))
            return folder_failure(state.staged->folder, *cause);
    }
    return error && error->message ? error->message : "";
}

void download_failed(WebKitDownload* download, GError* error, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    state->failed = true;
    std::string reason = failure_reason(download, *state, error);
    // The folders are not held open past their download: one may be a volume
    // the user wants to unmount.
    if (state->target) platform::discard_download_file(*state->target);
    if (state->staged) platform::discard_download_file(*state->staged);
    state->target.reset();
    state->staged.reset();
    emit_failure(*state->app, reason);
}

// The staged content into the download folder, off the window thread (it
// copies and syncs), then the page hears where it went or why it failed.
struct Commit {
    App* app;
    platform::DownloadFile target;
    platform::DownloadFile staged;
    std::string name;
    std::uint64_t size;

    void operator()() {
        auto saved = platform::commit_download_file(target, staged.file, size, name);
        platform::discard_download_file(staged);
        staged.dir.close();
        std::string folder = target.folder;
        App* to = app;
        if (saved) {
            std::string path = (fs::path(folder) / saved->name).string();
            auto unsynced = saved->unsynced_folder;
            App::post_to_window_thread([to, path, unsynced] { emit_saved(*to, path, unsynced); });
        } else {
            std::string reason = folder_failure(folder, saved.error());
            App::post_to_window_thread([to, reason] { emit_failure(*to, reason); });
        }
    }
};

void download_finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    SavesUnderWay& saves = state->app->saves();
    if (state->failed) {
        saves.end(state->save);
        return;
    }
    if (!state->target || !state->staged) {
        emit_failure(*state->app, state->refused);
        saves.end(state->save);
        return;
    }
    if (!saves.committing(state->save, *state->target, *state->staged, display_path(state->target->folder),
                          state->name)) {
        // The exit gave this save up while the web view still wrote it.
        platform::discard_download_file(*state->target);
        platform::discard_download_file(*state->staged);
        state->target.reset();
        state->staged.reset();
        return;
    }
    auto job = std::make_shared<Commit>(Commit{state->app, std::move(*state->target), std::move(*state->staged),
                                               state->name, webkit_download_get_received_data_length(download)});
    state->target.reset();
    state->staged.reset();
    App* app = state->app;
    SavesUnderWay::Id save = state->save;
    app->handle().blocking->post([job, app, save] {
        (*job)();
        App::post_to_window_thread([app, save] { app->saves().end(save); });
    });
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
    state->save = state->app->saves().begin(download);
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
    // What a crash left in the middle of a save is removed, off the window
    // thread: the download folder may sit on a slow volume.
    std::vector<std::string> folders{download_folder()};
    if (auto saving = saving_folder(app)) folders.push_back(*saving);
    app.handle().blocking->post([folders] {
        for (const auto& folder : folders) platform::remove_leftover_temporaries(folder);
    });
    g_signal_connect(context, "download-started", G_CALLBACK(download_started), &app);
}

}  // namespace shell
