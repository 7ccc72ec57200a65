/*
 * Runs the model installation in-process against a local HTTPS server and checks three things
 * together: the returned text, the sequence of progress events and the files left on disk. The
 * ModelTest fixture moves the data folder to a temporary home through environment variables,
 * points the catalog entry at the server with serve, and records events as they are emitted. Tests
 * that need a failing or cancelled file step install a fault injector, which is called at those
 * steps. Tests that act during a download run it with install_async and poll with eventually.
 * Because serve overwrites the catalog settings, a test changes them only after calling it.
 */
#include "model_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <locale>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/https_fixture.hpp"
#include "platform/file_ops.hpp"
#include "platform/http_download.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using platform::SILENCE_TEXT;
using test_fixtures::HttpsServer;
using test_fixtures::TempDir;
using test_fixtures::write_file;

const std::string MODEL_ID = "qwen3-4b-instruct-2507";
const std::string FILE_NAME = "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf";

// The same size and seed always give the same bytes, so a digest computed from them holds from run
// to run. The cast keeps the low 8 bits of each 32-bit number.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// One progress event as received. An empty total stands for null in the payload, and the time is
// taken on receipt, which the throttling test uses to measure the spacing.
struct Event {
    std::string phase;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::chrono::steady_clock::time_point at;
};

// One application handle over a temporary local data folder, recording the
// progress events it broadcasts.
class ModelTest : public ::testing::Test {
public:
    // Stops the shared server when the suite ends, and not during the destruction of statics at
    // program exit.
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override {
        // Started by the first test rather than by the suite's set-up, whose
        // failure would only skip the tests (and pass in CTest).
        if (!s_server) s_server = std::make_unique<HttpsServer>();
        // The values are copied before the variables are overwritten. A variable that was not set
        // gets no entry, which tells TearDown to unset it again instead of leaving it empty.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"})
            if (const char* value = std::getenv(name)) m_saved_env[name] = value;
        ::setenv("XDG_DATA_HOME", (m_home.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_home.path() / "config").c_str(), 1);
        m_app.tasks = &m_tasks;
        m_app.blocking = &m_blocking;
        // May run on the thread of install_async while the test thread reads the list, hence the
        // lock. The payload's shape is checked here for each event, including the key order, which
        // ordered_json preserves. A failed check is recorded but does not stop the installation.
        m_app.emit = [this](std::string_view event, const std::string& payload) -> Status {
            auto value = json::parse(payload);
            EXPECT_EQ(event, "model-download-progress");
            EXPECT_EQ(value["modelId"], MODEL_ID);
            std::vector<std::string> keys;
            for (auto& [key, _] : value.items()) keys.push_back(key);
            EXPECT_EQ(keys, (std::vector<std::string>{"modelId", "phase", "downloadedBytes", "totalBytes"}));
            Event recorded{value["phase"], value["downloadedBytes"], std::nullopt, std::chrono::steady_clock::now()};
            if (!value["totalBytes"].is_null()) recorded.total = value["totalBytes"].get<std::uint64_t>();
            std::lock_guard lock(m_events_mutex);
            m_events.push_back(recorded);
            return {};
        };
    }

    void TearDown() override {
        // Cleared here too because a failed assertion can leave a test early. The injectors
        // capture locals by reference, and one left in place would reach into a finished test.
        platform::set_fault_injector(nullptr);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            if (auto saved = m_saved_env.find(name); saved != m_saved_env.end())
                ::setenv(name, saved->second.c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

    fs::path models() const { return m_home.path() / "data" / "app.pexa.local" / "models"; }
    fs::path model_path() const { return models() / FILE_NAME; }
    // The partial file lies beside the final one, so putting it in place is a rename within one
    // folder.
    fs::path partial_path() const { return models() / (FILE_NAME + ".part"); }

    // Serves `bytes` as the catalog's file and points the catalog entry at `path`.
    void serve(const std::string& name, const std::string& bytes, const std::string& path) {
        // The file name and the request path are separate, since the path may carry a server
        // behaviour: "model" is the file for "/redirect/3/f/model". All three settings are
        // replaced on each call, which also undoes what an earlier case changed.
        write_file(s_server->root() / name, bytes);
        m_app.seams.catalog_url = s_server->url(path);
        m_app.seams.catalog_sha256 = sha256_hex(bytes);
        m_app.seams.ca_file = s_server->ca_file();
    }

    std::vector<Event> events() {
        // The copy is made under the lock, so callers can walk it while an installation is still
        // adding events. Two calls in a row may therefore differ during a run.
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }
    std::vector<std::string> phases() {
        std::vector<std::string> names;
        for (auto& event : events()) names.push_back(event.phase);
        return names;
    }
    void clear_events() {
        std::lock_guard lock(m_events_mutex);
        m_events.clear();
    }

    json managed_model() {
        auto answer = get_managed_models(m_app);
        // A fatal assertion cannot be used in a function that returns a value. On failure the
        // fallback "[{}]" still has one element, so list[0] stays valid and the caller's checks
        // fail instead of crashing.
        EXPECT_TRUE(answer.has_value()) << answer.error();
        auto list = json::parse(answer.value_or("[{}]"));
        EXPECT_EQ(list.size(), 1u);
        return list[0];
    }

    std::future<Status> install_async(InstallConfig config = {}) {
        // The async policy forces a thread of its own; a deferred call would not start until
        // get(), and the tests that wait for it to block would time out. The configuration is
        // captured by value, so the caller's may go away. The returned future waits for the
        // installation when destroyed.
        return std::async(std::launch::async,
                          [this, config] { return install_catalog_model(m_app, MODEL_ID, config); });
    }

    // Waits (bounded, generously for a busy machine) until `ready` holds.
    template <class Predicate>
    bool eventually(Predicate ready) {
        // 3000 rounds of 20 ms give at least 60 s before giving up. The result must be checked,
        // since false only says that the time ran out.
        for (int i = 0; i < 3000; ++i) {
            if (ready()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static inline std::unique_ptr<HttpsServer> s_server;
    TempDir m_home;
    ThreadPool m_tasks{"test-task", 2};
    ThreadPool m_blocking{"test-blocking", 2};
    AppHandle m_app;
    std::map<std::string, std::string> m_saved_env;
    std::mutex m_events_mutex;
    std::vector<Event> m_events;
};

// ---------------------------------------------------------------------------
// Catalog and hashing

TEST(ModelCatalog, TheOneEntryAndItsTestReplacement) {
    // A bare handle is enough, as reading the catalog needs neither pools nor an emitter.
    AppHandle app;
    auto entry = catalog_entry(app);
    EXPECT_EQ(entry.id, MODEL_ID);
    EXPECT_EQ(entry.name, "Qwen3 4B Instruct 2507");
    EXPECT_EQ(entry.file_name, FILE_NAME);
    EXPECT_EQ(entry.download_url,
              "https://huggingface.co/bartowski/Qwen_Qwen3-4B-Instruct-2507-GGUF/resolve/"
              "ae44f08e1392f39c0e474af10c3ff8355c8b6688/" + FILE_NAME);
    EXPECT_EQ(entry.expected_sha256, "2fde00ce69dd4899c70d020845e2638353015bba0fdf161b3eb965f2bca4464e");

    // Only the address and digest are replaced. The id and file name stay those of the real entry,
    // so tests with a small body still use the real model path.
    app.seams.catalog_url = "https://127.0.0.1:1/x";
    app.seams.catalog_sha256 = std::string(64, 'a');
    auto test_entry = catalog_entry(app);
    EXPECT_EQ(test_entry.id, MODEL_ID);
    EXPECT_EQ(test_entry.file_name, FILE_NAME);
    EXPECT_EQ(test_entry.download_url, "https://127.0.0.1:1/x");
    EXPECT_EQ(test_entry.expected_sha256, std::string(64, 'a'));
}

TEST(ModelCatalog, DigestsCompareByteForByte) {
    std::string digest = sha256_hex("x");
    std::string upper = digest;
    // toupper is defined for unsigned char values and EOF, so a plain char, which may be negative,
    // is converted first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(same_digest(digest, digest));
    // Letter case counts, so a catalog digest in capitals would never match a computed one.
    EXPECT_FALSE(same_digest(digest, upper));
    EXPECT_FALSE(same_digest(digest, digest + " "));
    EXPECT_FALSE(same_digest(digest, ""));
}

TEST(ModelCatalog, Sha256FileMatchesAcrossBufferBoundaries) {
    TempDir dir;
    // The sizes cover an empty file, one tiny read, a length of 128 KiB that fills power-of-two
    // buffers up to that size exactly, and an odd length that leaves a partial last read.
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{131'072}, std::size_t{300'001}}) {
        SCOPED_TRACE(size);
        std::string bytes = random_bytes(size, static_cast<unsigned>(size));
        write_file(dir.path() / "f", bytes);
        auto digest = sha256_file(dir.path() / "f");
        ASSERT_TRUE(digest.has_value()) << digest.error();
        EXPECT_EQ(*digest, sha256_hex(bytes));
    }
    write_file(dir.path() / "abc", "abc");
    // The published digest of "abc" is a check from outside: the loop above compares two of the
    // program's own functions, which could share a mistake.
    EXPECT_EQ(sha256_file(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = sha256_file(dir.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), platform::io_error(ENOENT).text);
    auto folder = sha256_file(dir.path());
    EXPECT_FALSE(folder.has_value());
}

TEST_F(ModelTest, ManagedModelReflectsWhatStandsAtThePath) {
    const std::string model = random_bytes(5000, 1);
    // Listing looks only at the disk, so the digest is enough here and no file is served.
    m_app.seams.catalog_sha256 = sha256_hex(model);
    // A file can be present without being installed: the first needs a regular file at the path,
    // links followed, and the second also needs its digest to match. Without a file the byte count
    // is null, which differs from the 0 of an empty file.
    struct Case {
        const char* name;
        std::function<void(ModelTest&)> arrange;
        bool present;
        bool installed;
        std::optional<std::uint64_t> bytes;
    };
    // The FIFO case guards against a hang: opening one for reading blocks until a writer comes, so
    // the kind of file has to be checked before it is hashed.
    const Case cases[] = {
        {"nothing, not even the folder", [](ModelTest&) {}, false, false, std::nullopt},
        {"an empty file", [](ModelTest& t) { write_file(t.model_path(), ""); }, true, false, 0},
        {"the right file", [&](ModelTest& t) { write_file(t.model_path(), model); }, true, true, 5000},
        {"one byte changed",
         [&](ModelTest& t) {
             // Flipping one bit keeps the length at 5000, so only the digest can tell this file
             // from the right one.
             std::string changed = model;
             changed[2500] ^= 1;
             write_file(t.model_path(), changed);
         },
         true, false, 5000},
        {"a folder of that name", [](ModelTest& t) { fs::create_directories(t.model_path()); }, false, false,
         std::nullopt},
        {"a link to the right file",
         [&](ModelTest& t) {
             write_file(t.m_home.path() / "elsewhere", model);
             fs::create_symlink(t.m_home.path() / "elsewhere", t.model_path());
         },
         true, true, 5000},
        {"a link whose target is missing",
         [](ModelTest& t) { fs::create_symlink(t.m_home.path() / "gone", t.model_path()); }, false, false,
         std::nullopt},
        {"only a partial download", [&](ModelTest& t) { write_file(t.partial_path(), model); }, false, false,
         std::nullopt},
        {"a FIFO, never opened", [](ModelTest& t) { ASSERT_EQ(::mkfifo(t.model_path().c_str(), 0600), 0); }, false,
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home.path() / "data");
        // The link's target lies outside the data folder and needs its own removal.
        fs::remove_all(m_home.path() / "elsewhere");
        // The case is recognised by its text, so rewording it in the table means changing it here
        // too. The others need the folder, because creating a link or a FIFO does not create its
        // parent.
        if (std::string(c.name) != "nothing, not even the folder") fs::create_directories(models());
        c.arrange(*this);
        json entry = managed_model();
        std::vector<std::string> keys;
        for (auto& [key, _] : entry.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "fileName", "downloadUrl", "expectedSha256",
                                                  "filePresent", "installed", "bytesOnDisk"}));
        EXPECT_EQ(entry["filePresent"], c.present);
        EXPECT_EQ(entry["installed"], c.installed);
        if (c.bytes)
            EXPECT_EQ(entry["bytesOnDisk"], *c.bytes);
        else
            EXPECT_TRUE(entry["bytesOnDisk"].is_null());
    }
    // Listing creates nothing.
    fs::remove_all(m_home.path() / "data");
    managed_model();
    EXPECT_FALSE(fs::exists(m_home.path() / "data"));
}

TEST_F(ModelTest, ModelsPathThroughAFileCountsAsAbsent) {
    // With a plain file where the folder should be, the lookup fails with ENOTDIR and not ENOENT.
    // Both have to read as "no model" and not as an error of the listing.
    fs::create_directories(models().parent_path());
    write_file(models(), "not a folder");
    json entry = managed_model();
    EXPECT_EQ(entry["filePresent"], false);
    EXPECT_TRUE(entry["bytesOnDisk"].is_null());
}

// ---------------------------------------------------------------------------
// Download outcomes

TEST_F(ModelTest, DownloadOutcomes) {
    const std::string body = random_bytes(700'000, 7);
    const std::uint64_t size = body.size();
    // The expected error is searched for inside the actual one, so library messages may carry
    // extra text. total_known is false where the server announces no length, and the events then
    // have no total. An empty path marks cases whose adjust sets the whole address itself.
    struct Case {
        const char* path;
        std::function<void(InstallConfig&, AppHandle&)> adjust;
        std::string error;  // empty: the installation succeeds
        bool total_known = true;
    };
    auto none = [](InstallConfig&, AppHandle&) {};
    // Limits are tried on both sides. Three redirects pass and eleven exceed the ten allowed. A
    // cap of 700,000 bytes admits the body of 700,000, and 699,999 refuses it, with one text when
    // the length is announced and another when it is only found by counting. Statuses 204 and 206
    // are refused although they are in the success range. The slow body takes about 5 s in all, 10
    // pieces at 500 ms, yet passes a silence limit of 3 s.
    const Case cases[] = {
        {"/f/model", none, ""},
        {"/nolen/model", none, "", false},
        {"/redirect/3/f/model", none, ""},
        {"/redirect/11/f/model", none, "Maximum (10) redirects followed"},
        {"/to-http/f/model", none, "Protocol \"http\" not supported"},
        {"/status/404", none, "The requested URL returned error: 404"},
        {"/status/500", none, "The requested URL returned error: 500"},
        {"/status/206", none, "Risposta download inattesa"},
        {"/status/204", none, "Risposta download inattesa"},
        {"/big/model", none, "Dimensione del download inattesa"},
        {"/short/model", none, fmt::format("Download incompleto: {}/{} byte", size / 2, size)},
        {"/f/model", [](InstallConfig&, AppHandle& app) { app.seams.catalog_sha256 = std::string(64, '0'); },
         "Checksum SHA-256 non valido: " + sha256_hex(body)},
        // The byte cap: an announced length, then a running count.
        {"/f/model", [&](InstallConfig& c, AppHandle&) { c.max_download_bytes = size; }, ""},
        {"/f/model", [&](InstallConfig& c, AppHandle&) { c.max_download_bytes = size - 1; },
         "Dimensione del download inattesa"},
        {"/nolen/model", [&](InstallConfig& c, AppHandle&) { c.max_download_bytes = size; }, "", false},
        {"/nolen/model", [&](InstallConfig& c, AppHandle&) { c.max_download_bytes = size - 1; },
         "Download oltre la dimensione massima consentita"},
        // Free space: exactly enough, one byte short, and a failed query.
        {"/f/model", [](InstallConfig& c, AppHandle&) { c.available_bytes = [](auto&) { return MIN_FREE_BYTES; }; },
         ""},
        {"/f/model",
         [](InstallConfig& c, AppHandle&) {
             // One byte too few disappears in rounding, so both figures read 3.29 GiB: the
             // decision is made on bytes and the text only shows two decimals.
             c.available_bytes = [](auto&) -> Result<std::uint64_t> { return MIN_FREE_BYTES - 1; };
         },
         "Spazio insufficiente: disponibili 3.29 GiB, richiesti almeno 3.29 GiB"},
        {"/f/model",
         [](InstallConfig& c, AppHandle&) {
             // 1536 << 20 is 1536 MiB, shown as 1.50 GiB.
             c.available_bytes = [](auto&) -> Result<std::uint64_t> { return 1536ULL << 20; };
         },
         "Spazio insufficiente: disponibili 1.50 GiB, richiesti almeno 3.29 GiB"},
        {"/f/model",
         [](InstallConfig& c, AppHandle&) {
             // When the free space cannot be determined the installation stops, and the query's
             // own text is appended to the message.
             c.available_bytes = [](auto&) -> Result<std::uint64_t> { return fail("volume assente"); };
         },
         "Impossibile verificare lo spazio disponibile: volume assente"},
        // TLS: a certificate from a CA the client does not trust.
        {"", [](InstallConfig&, AppHandle& app) { app.seams.catalog_url = s_server->other_ca_url("/f/model"); },
         "SSL certificate problem"},
        // The connect timeout also covers a TLS handshake that never starts.
        {"",
         [](InstallConfig& c, AppHandle& app) {
             app.seams.catalog_url = s_server->silent_url();
             c.connect_timeout = 300ms;
         },
         "timeout"},
        // Silence: a head and then nothing, a body that stops, no answer at
        // all; a slow body whose every pause is shorter than the limit runs
        // through however long it takes in all.
        {"/mute/model", [](InstallConfig& c, AppHandle&) { c.silence_timeout = 3s; }, std::string(SILENCE_TEXT)},
        {"/stall/model", [](InstallConfig& c, AppHandle&) { c.silence_timeout = 3s; }, std::string(SILENCE_TEXT)},
        {"/hang", [](InstallConfig& c, AppHandle&) { c.silence_timeout = 3s; }, std::string(SILENCE_TEXT)},
        {"/drip/model?pieces=10&ms=500", [](InstallConfig& c, AppHandle&) { c.silence_timeout = 3s; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + std::string(" / ") + c.error);
        // Otherwise a model installed by the previous case would be found valid and the download
        // skipped.
        fs::remove_all(m_home.path() / "data");
        clear_events();
        serve("model", body, c.path);
        InstallConfig config;
        // Has to follow serve, which would overwrite an address or digest set by the case.
        c.adjust(config, m_app);

        auto result = install_catalog_model(m_app, MODEL_ID, config);
        auto seen = phases();
        EXPECT_FALSE(fs::exists(partial_path()));
        if (c.error.empty()) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(test_fixtures::read_file(model_path()), body);
            ASSERT_GE(seen.size(), 3u);
            EXPECT_EQ(seen.front(), "downloading");
            EXPECT_EQ(seen[seen.size() - 2], "verifying");
            EXPECT_EQ(seen.back(), "installed");
            for (const auto& event : events()) {
                EXPECT_EQ(event.total.has_value(), c.total_known) << event.phase;
                if (c.total_known) EXPECT_EQ(event.total, size);
            }
            EXPECT_EQ(events().front().downloaded, 0u);
            EXPECT_EQ(events().back().downloaded, size);
            // "verifying" comes once the body is complete, so it already carries the full count.
            EXPECT_EQ(events()[seen.size() - 2].downloaded, size);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
            EXPECT_FALSE(fs::exists(model_path()));
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), "error");
            // The error event starts over at 0 with no total, however much had arrived before the
            // failure.
            EXPECT_EQ(events().back().downloaded, 0u);
            EXPECT_FALSE(events().back().total.has_value());
            for (const auto& phase : seen) EXPECT_NE(phase, "installed");
        }
    }
}

// The figures keep their decimal point under a locale that writes a comma.
TEST_F(ModelTest, SpaceFiguresIgnoreTheLocale) {
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The locale takes ownership of the facet and deletes it, so there is no matching delete here.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    serve("locale", "x", "/f/locale");
    InstallConfig config;
    config.available_bytes = [](auto&) -> Result<std::uint64_t> { return 1ULL << 30; };
    auto result = install_catalog_model(m_app, MODEL_ID, config);
    // Restored before the assertions: a fatal one returns at once and would leave the comma in
    // place for later tests.
    std::locale::global(previous);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Spazio insufficiente: disponibili 1.00 GiB, richiesti almeno 3.29 GiB");
}

TEST_F(ModelTest, ProgressIsThrottledAndEndsWithTheFullCount) {
    const std::string body = random_bytes(60'000, 3);
    // Twelve pieces 90 ms apart spread the body over about a second, which leaves time for more
    // than the opening event.
    serve("drip", body, "/drip/drip?pieces=12&ms=90");
    ASSERT_TRUE(install_catalog_model(m_app, MODEL_ID, {}).has_value());
    auto seen = events();
    std::vector<Event> downloading;
    for (auto& event : seen)
        if (event.phase == "downloading") downloading.push_back(event);
    ASSERT_GE(downloading.size(), 2u);
    for (std::size_t i = 1; i < downloading.size(); ++i) {
        EXPECT_GE(downloading[i].at - downloading[i - 1].at, PROGRESS_INTERVAL);
        // Strictly greater: an event without new bytes would be a repeat. The last "downloading"
        // count may fall short of the full size, and it is "verifying" that brings it there.
        EXPECT_GT(downloading[i].downloaded, downloading[i - 1].downloaded);
        EXPECT_LE(downloading[i].downloaded, body.size());
    }
    EXPECT_EQ(seen[seen.size() - 2].phase, "verifying");
    EXPECT_EQ(seen[seen.size() - 2].downloaded, body.size());

    // A body that arrives within one interval gives one "downloading"
    // event, at 0. On a machine too busy to take it in that soon, only the
    // spacing above can be asked of it.
    clear_events();
    // The next body is the same and so is its digest, so a model left here would be accepted
    // without a download.
    fs::remove(model_path());
    serve("quick", body, "/f/quick");
    ASSERT_TRUE(install_catalog_model(m_app, MODEL_ID, {}).has_value());
    seen = events();
    // The size is tested first because size() - 2 is unsigned and would wrap around on a list
    // shorter than two.
    ASSERT_EQ(seen.size() >= 3 ? seen[seen.size() - 2].phase : "", "verifying");
    if (seen[seen.size() - 2].at - seen.front().at < PROGRESS_INTERVAL)
        EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "verifying", "installed"}));
    // The last two events, "verifying" and "installed", are not throttled and are left out. With
    // five events the loop compares indexes 1 and 2; with three it compares nothing.
    for (std::size_t i = 1; i + 2 < seen.size(); ++i) EXPECT_GE(seen[i].at - seen[i - 1].at, PROGRESS_INTERVAL);
}

// ---------------------------------------------------------------------------
// What stands at the model path before the download

TEST_F(ModelTest, AValidModelIsNotDownloadedAgain) {
    const std::string body = random_bytes(4000, 11);
    // Nothing should be fetched, but this call also sets the digest that the file on disk is
    // checked against.
    serve("present", body, "/f/present");
    fs::create_directories(models());
    write_file(model_path(), body);
    s_server->clear_requests();

    ASSERT_TRUE(install_catalog_model(m_app, MODEL_ID, {}).has_value());
    EXPECT_EQ(phases(), (std::vector<std::string>{"verifying", "installed"}));
    for (const auto& event : events()) {
        // Without a download there are no figures to report, so even "installed" carries 0 and no
        // total.
        EXPECT_EQ(event.downloaded, 0u);
        EXPECT_FALSE(event.total.has_value());
    }
    EXPECT_TRUE(s_server->requests().empty());
    EXPECT_FALSE(fs::exists(partial_path()));
}

TEST_F(ModelTest, AWrongModelIsReplacedOnlyAfterTheNewOneIsVerified) {
    const std::string body = random_bytes(4000, 12);
    std::string wrong = body;
    // The length stays the same, so a check by size alone would accept this file.
    wrong[10] ^= 1;
    fs::create_directories(models());

    // A download that fails verification leaves the wrong file as it was.
    serve("replace", body, "/f/replace");
    write_file(model_path(), wrong);
    // This digest fits neither the file on disk nor the served body: the first check leads to a
    // download, and the second rejects what was downloaded.
    m_app.seams.catalog_sha256 = sha256_hex(body + "x");
    EXPECT_FALSE(install_catalog_model(m_app, MODEL_ID, {}).has_value());
    EXPECT_EQ(test_fixtures::read_file(model_path()), wrong);

    clear_events();
    m_app.seams.catalog_sha256 = sha256_hex(body);
    ASSERT_TRUE(install_catalog_model(m_app, MODEL_ID, {}).has_value());
    // The first "verifying" is the check of the file already there, the second that of the new
    // download.
    EXPECT_EQ(phases(), (std::vector<std::string>{"verifying", "downloading", "verifying", "installed"}));
    EXPECT_EQ(test_fixtures::read_file(model_path()), body);
}

TEST_F(ModelTest, AFolderAtTheModelPathFailsTheInstallationAndStays) {
    const std::string body = random_bytes(4000, 13);
    serve("folder", body, "/f/folder");
    // The folder is not empty, so a plain directory removal or a rename over it would fail as
    // well.
    fs::create_directories(model_path() / "inside");

    auto result = install_catalog_model(m_app, MODEL_ID, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), platform::io_error(EISDIR).text);
    EXPECT_EQ(phases().back(), "error");
    EXPECT_TRUE(fs::is_directory(model_path() / "inside"));
    EXPECT_FALSE(fs::exists(partial_path()));
}

TEST_F(ModelTest, LeftoverPartialFiles) {
    const std::string body = random_bytes(4000, 14);
    fs::create_directories(models());

    // An earlier run's partial file goes, even when the new run fails early.
    serve("leftover", body, "/status/404");
    // The 404 brings no body, so this file can only disappear because the installation removes it,
    // not because a new download replaces it.
    write_file(partial_path(), "stale");
    EXPECT_FALSE(install_catalog_model(m_app, MODEL_ID, {}).has_value());
    EXPECT_FALSE(fs::exists(partial_path()));

    // A link in its place is never written through.
    fs::remove_all(m_home.path() / "target");
    write_file(m_home.path() / "target", "keep");
    fs::create_symlink(m_home.path() / "target", partial_path());
    serve("leftover", body, "/f/leftover");
    auto result = install_catalog_model(m_app, MODEL_ID, {});
    ASSERT_FALSE(result.has_value());
    // ELOOP is what open gives for a link under O_NOFOLLOW. Following the link instead would have
    // written the download into the target.
    EXPECT_EQ(result.error(), platform::io_error(ELOOP).text);
    EXPECT_EQ(test_fixtures::read_file(m_home.path() / "target"), "keep");

    // And a later installation works.
    ASSERT_TRUE(install_catalog_model(m_app, MODEL_ID, {}).has_value());
    EXPECT_EQ(test_fixtures::read_file(model_path()), body);
}

// A failing disk at each file step: nothing half-written stays, an old model
// file stays unless its removal already happened, and the next run works.
TEST_F(ModelTest, FileFailuresLeaveNothingBehind) {
    const std::string body = random_bytes(3'000'000, 16);
    const std::string old_model = "an older, wrong model";
    // One injected failure: the file operation, which of the two paths it must concern and the
    // errno it reports.
    struct Case {
        platform::FileOp op;
        bool on_partial;  // else on the model file
        int code;
        bool old_model_stays;
    };
    // The rows follow the installation: create, write and sync the partial file, remove the old
    // model, rename. Only the rename comes after the removal, so it is the one failure that loses
    // the old model.
    const Case cases[] = {
        {platform::FileOp::CreateFile, true, EACCES, true},
        {platform::FileOp::Write, true, ENOSPC, true},
        {platform::FileOp::Sync, true, EIO, true},
        {platform::FileOp::RemoveFile, false, EBUSY, true},
        {platform::FileOp::Rename, true, EXDEV, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        fs::remove_all(m_home.path() / "data");
        fs::create_directories(models());
        // The old content must not match the digest, or the installation would keep it and reach
        // none of the faulty steps.
        write_file(model_path(), old_model);
        clear_events();
        serve("faults", body, "/f/faults");
        const std::string target = (c.on_partial ? partial_path() : model_path()).string();
        // A nonzero result makes the step fail with that errno, and 0 lets it proceed. Matching
        // the path as well as the operation matters for RemoveFile: the clean-up of the partial
        // file uses another path and still works.
        platform::set_fault_injector([&](platform::FileOp op, const std::string& path) {
            return op == c.op && path == target ? c.code : 0;
        });
        auto result = install_catalog_model(m_app, MODEL_ID, {});
        // Removed before the checks, as it refers to this round's variables and the second
        // installation below has to run without faults.
        platform::set_fault_injector(nullptr);

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), platform::io_error(c.code).text);
        EXPECT_EQ(phases().back(), "error");
        EXPECT_FALSE(fs::exists(partial_path()));
        if (c.old_model_stays)
            EXPECT_EQ(test_fixtures::read_file(model_path()), old_model);
        else
            EXPECT_FALSE(fs::exists(model_path()));

        // Starts from whatever the failed run left in the folder, so a slot still held or a stray
        // file would show here.
        ASSERT_TRUE(install_catalog_model(m_app, MODEL_ID, {}).has_value());
        EXPECT_EQ(test_fixtures::read_file(model_path()), body);
    }
}

// ---------------------------------------------------------------------------
// The slot and cancellation

// A cancel that arrives during a late file step: noticed after the length and
// digest checks (whose failure text wins), and no longer at all once the old
// model file is being replaced.
TEST_F(ModelTest, LateCancels) {
    const std::string body = random_bytes(50'000, 17);
    struct Case {
        platform::FileOp op;
        bool right_digest;
        std::string error;  // empty: installed
        const char* last_phase;
    };
    // In the second row the digest is wrong and the cancel is pending too: the returned text names
    // the checksum, while the final phase is still "cancelled". In the third, the cancel during
    // the rename changes nothing and the model is installed.
    const Case cases[] = {
        {platform::FileOp::Sync, true, "Download annullato dall'utente", "cancelled"},
        {platform::FileOp::Sync, false, "Checksum SHA-256 non valido: " + sha256_hex(body), "cancelled"},
        {platform::FileOp::Rename, true, "", "installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        fs::remove_all(m_home.path() / "data");
        clear_events();
        serve("late", body, "/f/late");
        // Set after serve, which has just stored the right digest.
        if (!c.right_digest) m_app.seams.catalog_sha256 = std::string(64, 'f');
        platform::set_fault_injector([&](platform::FileOp op, const std::string& path) {
            // The cancel is issued from inside the file step, which fixes its moment without
            // timing. It answers "true" even during the rename, where it has no effect any more,
            // so that answer does not promise a cancelled installation. Returning 0 lets the step
            // itself succeed.
            if (op == c.op && path == partial_path().string()) EXPECT_EQ(cancel_managed_model(MODEL_ID), "true");
            return 0;
        });
        auto result = install_catalog_model(m_app, MODEL_ID, {});
        platform::set_fault_injector(nullptr);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value());
            EXPECT_EQ(test_fixtures::read_file(model_path()), body);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
            EXPECT_FALSE(fs::exists(model_path()));
        }
        EXPECT_EQ(phases().back(), c.last_phase);
        EXPECT_FALSE(fs::exists(partial_path()));
    }
}

TEST_F(ModelTest, CancelOutsideAnInstallation) {
    // A known id with nothing to cancel is a successful answer of "false"; an id outside the
    // catalog is an error.
    EXPECT_EQ(cancel_managed_model(MODEL_ID), "false");
    auto other = cancel_managed_model("qwen3-4b");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "Modello non presente nel catalogo");
    // Ids are matched with letter case, so the capital Q is enough to be refused.
    auto refused = install_catalog_model(m_app, "Qwen3-4b-instruct-2507", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Modello non presente nel catalogo");
    // A refused id is turned away before the first progress event, so a listener sees no start
    // without an end.
    EXPECT_TRUE(events().empty());
}

TEST_F(ModelTest, CancelEndsEveryWaitAtOnce) {
    const std::string body = random_bytes(50'000, 15);
    // point chooses where the download will hang, and waiting tells from outside that it has got
    // there, through the server's request log or the recorded events.
    struct Case {
        const char* name;
        std::function<void(ModelTest&)> point;
        std::function<bool(ModelTest&)> waiting;  // the installation is now blocked where we want it
    };
    auto requested = [](const char* path) {
        // Only the pointer is captured, which holds because the arguments are string literals and
        // live as long as the program.
        return [path](ModelTest&) {
            for (auto& line : s_server->requests())
                if (line == path) return true;
            return false;
        };
    };
    const Case cases[] = {
        // The silent listener has taken the connection, whose handshake never ends.
        {"while connecting", [](ModelTest& t) { t.m_app.seams.catalog_url = s_server->silent_url(); },
         requested("(silent)")},
        {"while the response does not come", [](ModelTest& t) { t.m_app.seams.catalog_url = s_server->url("/hang"); },
         requested("/hang")},
        {"while the body stalls", [](ModelTest& t) { t.m_app.seams.catalog_url = s_server->url("/stall/cancel"); },
         [](ModelTest& t) {
             auto seen = t.phases();
             return !seen.empty() && seen.front() == "downloading";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_events();
        // An entry left from an earlier case could make waiting true before this installation has
        // reached the server.
        s_server->clear_requests();
        serve("cancel", body, "/f/cancel");
        c.point(*this);
        auto running = install_async();
        ASSERT_TRUE(eventually([&] { return c.waiting(*this); }));

        // Another model id is refused and changes nothing; a second
        // installation is refused at once.
        EXPECT_FALSE(cancel_managed_model("other").has_value());
        // Called on the test's own thread: if it queued for the slot instead of being refused, the
        // test would hang here, since the first installation is stalled.
        auto second = install_catalog_model(m_app, MODEL_ID, {});
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), "Un download è già in corso");
        // A wait of zero only polls. A timeout shows that the refused calls left the first
        // installation running.
        EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);

        EXPECT_EQ(cancel_managed_model(MODEL_ID), "true");
        // The first cancel may already have ended the download, so a second
        // one may find nothing to signal; either way it answers, never fails.
        auto again = cancel_managed_model(MODEL_ID);
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(*again == "true" || *again == "false") << *again;
        // Far below the 30 s connect timeout and the server's own 120 s hold.
        ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
        auto result = running.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Download annullato dall'utente");
        EXPECT_EQ(phases().back(), "cancelled");
        EXPECT_EQ(events().back().downloaded, 0u);
        EXPECT_FALSE(fs::exists(partial_path()));
        EXPECT_FALSE(fs::exists(model_path()));
        // The slot is free again once the installation has returned, which the next case needs in
        // order to start its own.
        EXPECT_EQ(cancel_managed_model(MODEL_ID), "false");
    }
}

}  // namespace
