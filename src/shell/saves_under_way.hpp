#pragma once
// The files the page has begun to save and that have not yet landed, so that
// the app's exit can let them land first.
//
// States of one save: offered (the page clicked the link of its own file and
// the web view was told to download it) -> with the web view (its download
// has started; the web view writes the staged copy) -> committing (the
// blocking pool copies it into the download folder) -> ended (the page has
// had its answer, or would have: the window may be gone). A save the web
// view fails or the app refuses ends straight from the first state.
//
// The web view starts the download of an offer only while the page lives, a
// few milliseconds after it was told to: the close keeps the view (its window
// hidden) until every offer of the last OFFER_LIMIT has started.
//
// At exit, once the window has gone (see `finish`), the app keeps running its
// event loop, with no window, until every save has ended or `limit` has
// passed since the window went; standard error says once that it waits and
// for how long at most. A save still under way then is given up: a download
// still with the web view is cancelled (its own failure path removes its
// files), and the temporary files of a commit are removed from a thread of
// their own, each only while its name still holds the file that save made.
// A commit that has already given its file the final name keeps it, and
// counts as saved; one whose file is left with no name is lost, and a device
// that no longer answers cannot hold the exit. ABANDON_GRACE later the exit
// goes on whatever is left (the next start removes it); each save given up is
// named on standard error with the product's failure text.
//
// Everything here runs on the window thread; a commit's end and the removal's
// findings are posted there.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/download_file.hpp"

typedef struct _WebKitDownload WebKitDownload;

namespace shell {

inline constexpr std::chrono::seconds OFFER_LIMIT{5};
inline constexpr std::chrono::seconds SAVE_LIMIT{45};
inline constexpr std::chrono::seconds ABANDON_GRACE{2};

class SavesUnderWay {
public:
    using Id = std::uint64_t;

    SavesUnderWay() = default;
    SavesUnderWay(const SavesUnderWay&) = delete;
    SavesUnderWay& operator=(const SavesUnderWay&) = delete;
    ~SavesUnderWay();

    // The web view was told to download `uri`, a file the page offers.
    void offered(std::string uri);
    bool offers_pending();
    // Runs the event loop until every offer still pending has started, or
    // has had its OFFER_LIMIT.
    void wait_for_offers();

    // A download of the page's own file has started; it is held until its save ends.
    Id begin(WebKitDownload* download);
    // The web view has written the staged copy of `name`, whose commit from
    // `staged` into `target` (made in the download folder, shown to the user
    // as `shown_folder`) goes to the blocking pool. False when the exit has
    // already given the save up: the caller discards both files instead.
    [[nodiscard]] bool committing(Id id, const platform::DownloadFile& target, const platform::DownloadFile& staged,
                                  std::string shown_folder, std::string name);
    void end(Id id);

    // The exit's wait for the saves under way, as described above.
    void finish(std::chrono::milliseconds limit);

    // One temporary file of a save, as the exit finds it again by name.
    struct TemporaryFile {
        std::string folder;
        std::string name;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

private:
    struct Save {
        WebKitDownload* download = nullptr;
        bool committing = false;
        bool examined = false;  // given up while committing; the removal's finding awaited
        std::string shown_folder;
        std::string name;
        TemporaryFile target;
        TemporaryFile staged;
    };

    void forget(std::map<Id, Save>::iterator at);
    void give_up();
    void removal_found(Id id, bool nameless);
    std::string given_up_line(const Save& save) const;

    Id m_next = 1;
    std::multimap<std::string, std::chrono::steady_clock::time_point> m_offers;  // by address, when made
    std::map<Id, Save> m_saves;
    std::chrono::milliseconds m_limit{SAVE_LIMIT};
    bool m_given_up = false;
    std::vector<std::string> m_lost;
};

}  // namespace shell
