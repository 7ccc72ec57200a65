// The managed runtime's pieces that need no port: the output tail and its
// message, the model-list reading, and the state rules of start, wait and
// stop that decide before anything is spawned.
#include "model_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "model_manager.hpp"
#include "util/sha256.hpp"

namespace {

// Feeds each case's chunks to a fresh tail, one add_output call per chunk, because the chunk
// borders are part of the input: an unfinished line ends with its chunk.
TEST(RuntimeOutputTail, KeepsTheLastFourCleanLines) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    };
    const std::string long_line(250, 'x');
    // The limit of 200 counts code points: 199 letters and one two-byte character are kept as 201
    // bytes, and the second such character is dropped. Broken UTF-8 is replaced by sequence:
    // \xFF\xFE gives two replacement characters, the cut-off \xE2\x82 just one. In the last case a
    // two-byte character is split between chunks, so each half becomes a replacement character on
    // its own line.
    const Case cases[] = {
        {"six lines keep the last four", {"1\n", "2\n", "3\n", "4\n", "5\n", "6\n"}, {"3", "4", "5", "6"}},
        {"one chunk of many lines", {"a\nb\r\nc\nd\ne"}, {"b", "c", "d", "e"}},
        {"blank and white-space-only lines never appear", {"\n", "   \n", "\t\r\n", "\xC2\xA0\n", "vero\n"}, {"vero"}},
        {"blanks around and a carriage return before the feed", {"  testo  \r\n"}, {"testo"}},
        {"a long line keeps its first 200 characters", {long_line + "\n"}, {std::string(200, 'x')}},
        {"characters, not bytes, are counted", {std::string(199, 'a') + "\xC3\xA8\xC3\xA8\n"},
         {std::string(199, 'a') + "\xC3\xA8"}},
        {"invalid UTF-8 becomes U+FFFD", {"ok \xFF\xFE fine\n", "\xE2\x82 x\n"},
         {"ok \xEF\xBF\xBD\xEF\xBF\xBD fine", "\xEF\xBF\xBD x"}},
        {"a line split over two chunks counts twice", {"prima met\xC3", "\xA0 seconda\n"},
         {"prima met\xEF\xBF\xBD", "\xEF\xBF\xBD seconda"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeOutputTail tail;
        for (const auto& chunk : c.chunks) tail.add_output(chunk);
        EXPECT_EQ(tail.lines(), c.expected);
    }
}

TEST(RuntimeOutputTail, FacilityErrorsAreKeptAsTheyStand) {
    RuntimeOutputTail tail;
    tail.add_output("uno\n");
    // Unlike add_output, add_error neither trims nor drops blanks: the outer spaces stay, and the
    // empty text takes up a line of its own.
    tail.add_error("  errore di lettura ");
    tail.add_error("");
    EXPECT_EQ(tail.lines(), (std::vector<std::string>{"uno", "  errore di lettura ", ""}));
}

TEST(RuntimeOutputTail, TerminationMessage) {
    struct Case {
        std::optional<std::int32_t> code, signal;
        std::vector<std::string> tail;
        std::string expected;
    };
    // A missing value is printed as None and a present one as Some(n), negative codes included.
    // Tail lines are joined with " | ", and an empty tail drops the whole "Log:" part.
    const Case cases[] = {
        {1, std::nullopt, {"errore"}, "llama-server terminato: code=Some(1), signal=None. Log: errore"},
        {std::nullopt, 9, {}, "llama-server terminato: code=None, signal=Some(9)"},
        {-2, std::nullopt, {"a", "b"}, "llama-server terminato: code=Some(-2), signal=None. Log: a | b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Two steps: termination_cause turns code and signal into text, then termination_message
        // adds the prefix and the tail.
        EXPECT_EQ(termination_message(termination_cause(c.code, c.signal), c.tail), c.expected);
    }
    // The cause may be any text, so an end without code or signal goes through the same function.
    EXPECT_EQ(termination_message("canale eventi chiuso", {}), "llama-server terminato: canale eventi chiuso");
}

TEST(RuntimeReadiness, ModelIdOfTheModelList) {
    struct Case {
        const char* body;
        std::optional<std::string> id;
    };
    // The first entry of "data" decides, with the white space around its id trimmed. An empty
    // list, a blank or non-string id, a wrong type at any level and a body that is not JSON all
    // give no id rather than an error.
    const Case cases[] = {
        {R"({"data":[{"id":"pexa-orlume-1"}]})", "pexa-orlume-1"},
        {R"({"data":[{"id":"  pexa-orlume-1 \t"},{"id":"altro"}]})", "pexa-orlume-1"},
        {R"({"data":[]})", std::nullopt},
        {R"({"data":[{"id":"   "}]})", std::nullopt},
        {R"({"data":[{"id":7}]})", std::nullopt},
        {R"({"data":{"id":"x"}})", std::nullopt},
        {R"({"data":["x"]})", std::nullopt},
        {R"([{"id":"x"}])", std::nullopt},
        {"non json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(model_id_from_models_body(c.body), c.id);
    }
    // A code without a standard reason phrase still yields its number, followed by a fixed
    // placeholder.
    EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

// An application handle over a temporary data folder, with a test catalog
// entry whose model file the test writes or leaves out.
class RuntimeState : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep runs side by side apart. The folder is removed first in
        // case an earlier process with the same id left one behind.
        m_root = std::filesystem::temp_directory_path() /
                 ("vantor-runtime-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        // The value is copied into a string at once, since the setenv below may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv("XDG_DATA_HOME")) m_saved_data_home = old;
        ::setenv("XDG_DATA_HOME", m_root.c_str(), 1);
        // The handle gets plain pointers to the fixture's own members, so they must exist for as
        // long as it is used.
        app.tasks = &tasks;
        app.blocking = &blocking;
        app.runtime = &runtime;
        app.seams.catalog_url = "http://127.0.0.1:9/model.gguf";
        // Only a model file with exactly these bytes matches the catalog digest; "un altro
        // modello" therefore fails the checksum.
        app.seams.catalog_sha256 = sha256_hex("modello di prova");
    }
    void TearDown() override {
        if (m_saved_data_home)
            ::setenv("XDG_DATA_HOME", m_saved_data_home->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(m_root);
    }
    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper only, and
    // the calling test goes on.
    void write_model(const std::string& bytes) {
        auto path = model_file_path(app, catalog_entry(app));
        ASSERT_TRUE(path);
        std::filesystem::create_directories(path->parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are written out
        // before the runtime reads the file.
        std::ofstream(*path, std::ios::binary) << bytes;
    }

    // Members are destroyed in reverse order: the handle goes first, then the runtime, then the
    // pools it points to.
    ThreadPool tasks{"test-task", 2};
    ThreadPool blocking{"test-blocking", 2};
    ManagedRuntime runtime;
    AppHandle app;

private:
    std::filesystem::path m_root;
    // Empty when the variable was not set, in which case TearDown removes it instead of setting it
    // to an empty text.
    std::optional<std::string> m_saved_data_home;
};

// Compared as exact text, so the order of the fields and the null pid count too.
constexpr const char* STOPPED = R"({"status":"stopped","endpoint":"http://127.0.0.1:18080","pid":null})";

TEST_F(RuntimeState, StartFailsBeforeSpawningAndLeavesTheStateStopped) {
    struct Case {
        const char* name;
        std::optional<std::string> model;  // nothing: no model file
        bool folder = false;
        std::string expected;
    };
    const Case cases[] = {
        {"no model file", std::nullopt, false, "Modello non installato"},
        {"a folder at the model path", std::nullopt, true, "Modello non installato"},
        {"wrong digest", "un altro modello", false, "Modello GGUF non valido: checksum errato"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = *model_file_path(app, catalog_entry(app));
        // The cases share one fixture and one path. Without this, the folder made by the second
        // case would stand where the third writes its file.
        std::filesystem::remove_all(path);
        if (c.model) write_model(*c.model);
        if (c.folder) std::filesystem::create_directories(path);
        {
            // An old message is planted so that its clearing can be seen. The block releases the
            // mutex before the start, which changes the same fields.
            std::lock_guard lock(runtime.mutex);
            runtime.last_error = "llama-server terminato: code=Some(1), signal=None";
        }
        auto started = start_managed_runtime(app);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.expected);
        EXPECT_EQ(get_managed_runtime_status(app), STOPPED);
        std::lock_guard lock(runtime.mutex);
        // The start emptied the old message and recorded nothing of its own.
        EXPECT_FALSE(runtime.last_error);
        EXPECT_FALSE(runtime.is_starting);
    }
}

TEST_F(RuntimeState, AStartInProgressRefusesStartsAndStops) {
    {
        std::lock_guard lock(runtime.mutex);
        // Setting the flag by hand puts the runtime in the middle of a start without any process
        // or second thread.
        runtime.is_starting = true;
        runtime.last_error = "messaggio precedente";
    }
    EXPECT_EQ(get_managed_runtime_status(app),
              R"({"status":"starting","endpoint":"http://127.0.0.1:18080","pid":null})");
    auto again = start_managed_runtime(app);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Motore già avviato o in avvio");
    auto stop = stop_managed_runtime(app);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error(), "Avvio del motore ancora in corso");
    std::lock_guard lock(runtime.mutex);
    // A refused call changes nothing: the flag and the old message are as they were, whereas a
    // start that gets past this check empties last_error even if it then fails.
    EXPECT_TRUE(runtime.is_starting);
    EXPECT_EQ(runtime.last_error, "messaggio precedente");
}

TEST_F(RuntimeState, WaitAndStopWithoutAChild) {
    // With neither a child nor a recorded end, the wait returns its general message at once. Once
    // last_error is set, as below, that text is returned word for word instead.
    auto wait = wait_managed_runtime_ready(app);
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.error(), "Il processo llama-server non è in esecuzione");

    {
        std::lock_guard lock(runtime.mutex);
        runtime.last_error = "llama-server terminato: code=Some(1), signal=None. Log: errore";
    }
    wait = wait_managed_runtime_ready(app);
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.error(), "llama-server terminato: code=Some(1), signal=None. Log: errore");

    // A stop with nothing running succeeds and forgets the recorded end.
    auto stop = stop_managed_runtime(app);
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_EQ(*stop, STOPPED);
    std::lock_guard lock(runtime.mutex);
    EXPECT_FALSE(runtime.last_error);
}

}  // namespace
