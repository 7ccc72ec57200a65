#include "shell/saves_under_way.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "shell/app.hpp"

namespace shell {
namespace {

using Clock = std::chrono::steady_clock;
using TemporaryFile = SavesUnderWay::TemporaryFile;

SavesUnderWay::TemporaryFile temporary_of(const platform::DownloadFile& file) {
    return {file.folder, file.temp_name, file.device, file.inode};
}

gboolean wake(gpointer) { return G_SOURCE_REMOVE; }

// Runs the window thread's loop until `done` or the deadline, whichever is first.
void run_loop_until(const std::function<bool()>& done, Clock::time_point deadline) {
    GMainContext* context = g_main_context_default();
    while (!done()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
        g_source_set_callback(timer, wake, nullptr, nullptr);
        g_source_attach(timer, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }
}

// Removes the temporary name while it still holds the save's own file, and
// answers whether that file is then left with no name at all: the save is
// lost. A file that already has its final name keeps it (the save landed);
// a name that is gone was renamed into place or removed by the commit itself.
// The file is held open across the removal, so its count of names afterwards
// says which: once nameless, no later link can give it a name again.
bool remove_if_ours(const TemporaryFile& file) {
    auto dir = platform::open_dir(file.folder);
    if (!dir) return false;
    auto opened = platform::open_read_nofollow_at(*dir, file.name);
    if (!opened) return false;
    auto before = opened->info();
    if (!before || before->device != file.device || before->inode != file.inode) return false;
    if (!platform::remove_file_at(*dir, file.name)) return false;
    auto after = opened->info();
    return after && after->links == 0;
}

std::string seconds(std::chrono::milliseconds span) { return fmt::format("{:g}", span.count() / 1000.0); }

}  // namespace

SavesUnderWay::~SavesUnderWay() {
    for (auto& [id, save] : m_saves)
        if (save.download) g_object_unref(save.download);
}

void SavesUnderWay::offered(std::string uri) { m_offers.emplace(std::move(uri), Clock::now()); }

bool SavesUnderWay::offers_pending() {
    // An offer the web view never started (it should not happen) is
    // forgotten after its limit rather than kept for ever.
    auto now = Clock::now();
    std::erase_if(m_offers, [now](const auto& offer) { return now - offer.second >= OFFER_LIMIT; });
    return !m_offers.empty();
}

void SavesUnderWay::wait_for_offers() {
    Clock::time_point last{};
    for (const auto& [uri, made] : m_offers) last = std::max(last, made);
    run_loop_until([this] { return !offers_pending(); }, last + OFFER_LIMIT);
}

SavesUnderWay::Id SavesUnderWay::begin(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (auto offer = m_offers.find(uri ? uri : ""); offer != m_offers.end()) m_offers.erase(offer);
    Id id = m_next++;
    m_saves[id].download = WEBKIT_DOWNLOAD(g_object_ref(download));
    return id;
}

bool SavesUnderWay::committing(Id id, const platform::DownloadFile& target, const platform::DownloadFile& staged,
                               std::string shown_folder, std::string name) {
    auto at = m_saves.find(id);
    if (m_given_up) {
        // Cancelled, yet the web view finished it: it ends here, unsaved.
        if (at != m_saves.end()) forget(at);
        return false;
    }
    if (at == m_saves.end()) return true;
    Save& save = at->second;
    save.committing = true;
    save.shown_folder = std::move(shown_folder);
    save.name = std::move(name);
    save.target = temporary_of(target);
    save.staged = temporary_of(staged);
    return true;
}

void SavesUnderWay::end(Id id) {
    auto at = m_saves.find(id);
    if (at == m_saves.end()) return;
    // A commit that ends once given up may have failed because its file lost
    // its name: the removal's finding alone says whether it landed.
    if (at->second.examined) return;
    forget(at);
}

void SavesUnderWay::forget(std::map<Id, Save>::iterator at) {
    if (at->second.download) g_object_unref(at->second.download);
    m_saves.erase(at);
}

std::string SavesUnderWay::given_up_line(const Save& save) const {
    std::string what = save.committing ? fmt::format("cartella {}: {} ", save.shown_folder, save.name) : "";
    return fmt::format("vantor: Salvataggio del file non riuscito: {}non completato entro {} s dalla chiusura della finestra\n",
                       what, seconds(m_limit));
}

void SavesUnderWay::give_up() {
    m_given_up = true;
    std::vector<std::pair<Id, std::vector<TemporaryFile>>> removals;
    std::vector<WebKitDownload*> cancels;
    for (auto& [id, save] : m_saves) {
        if (save.committing) {
            save.examined = true;
            removals.push_back({id, {save.target, save.staged}});
            continue;
        }
        // Still with the web view: its failure path removes both of its
        // files, and its end follows.
        m_lost.push_back(given_up_line(save));
        cancels.push_back(WEBKIT_DOWNLOAD(g_object_ref(save.download)));
    }
    // A cancel may end its save at once, so none is made while the saves are walked.
    for (WebKitDownload* download : cancels) {
        webkit_download_cancel(download);
        g_object_unref(download);
    }
    if (removals.empty()) return;
    // Off the window thread: a device that hangs must not hold the exit.
    std::thread([this, removals = std::move(removals)] {
        for (const auto& [id, files] : removals) {
            bool nameless = remove_if_ours(files[0]);
            (void)remove_if_ours(files[1]);
            App::post_to_window_thread([this, id, nameless] { removal_found(id, nameless); });
        }
    }).detach();
}

void SavesUnderWay::removal_found(Id id, bool nameless) {
    auto at = m_saves.find(id);
    if (at == m_saves.end()) return;
    if (nameless) m_lost.push_back(given_up_line(at->second));
    forget(at);
}

void SavesUnderWay::finish(std::chrono::milliseconds limit) {
    if (m_saves.empty()) return;
    m_limit = limit;
    auto deadline = Clock::now() + limit;
    std::string waiting = m_saves.size() == 1
                              ? fmt::format("vantor: finestra chiusa con un salvataggio di file in corso: l'app termina "
                                            "quando è completo, al massimo tra {} s\n",
                                            seconds(limit))
                              : fmt::format("vantor: finestra chiusa con {} salvataggi di file in corso: l'app termina "
                                            "quando sono completi, al massimo tra {} s\n",
                                            m_saves.size(), seconds(limit));
    std::fputs(waiting.c_str(), stderr);
    std::fflush(stderr);
    run_loop_until([this] { return m_saves.empty(); }, deadline);
    if (m_saves.empty()) return;
    give_up();
    run_loop_until([this] { return m_saves.empty(); }, Clock::now() + ABANDON_GRACE);
    // What the removal could not reach in time is lost too.
    for (const auto& [id, save] : m_saves)
        if (save.examined) m_lost.push_back(given_up_line(save));
    for (const auto& line : m_lost) std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace shell
