// The model commands end to end through vantor-harness, a child process that
// runs them through the app's own dispatcher with a test catalog entry.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "fixtures/https_fixture.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test_fixtures::Child;
using test_fixtures::HttpsServer;
using test_fixtures::TempDir;

const std::string MODEL_ID = "qwen3-4b-instruct-2507";

// Each test writes one JSON request per line to a child process and matches the answers by id,
// while progress events arrive on the same output. The HTTPS server is shared by the suite, but
// the data folder is new for each test, so no installed model carries over.
class HarnessModelTest : public ::testing::Test {
public:
    static void TearDownTestSuite() { s_server.reset(); }
    // Started by the first test rather than by the suite's set-up, whose
    // failure would only skip the tests (and pass in CTest).
    void SetUp() override {
        if (!s_server) s_server = std::make_unique<HttpsServer>();
    }

protected:
    // The digest is fixed when the child starts, so the served body must be settled first. Both
    // XDG folders lie in the test's temporary home, which keeps the installation out of the user's
    // own data.
    std::unique_ptr<Child> start_harness(const std::string& path, const std::string& digest) {
        return std::make_unique<Child>(
            std::vector<std::string>{std::string(VANTOR_BINARY_DIR) + "/vantor-harness", "--catalog-url",
                                     s_server->url(path), "--catalog-sha256", digest, "--ca-file",
                                     s_server->ca_file(),
                                     // The test files are small: do not ask the machine for the real model's space.
                                     "--min-free-bytes", "1048576"},
            std::map<std::string, std::string>{{"XDG_DATA_HOME", (m_home.path() / "data").string()},
                                               {"XDG_CONFIG_HOME", (m_home.path() / "config").string()}});
    }

    // Reads lines until the answer to `id`, keeping the events seen on the way.
    // Answers to other requests that arrive first are kept for later.
    json answer_to(Child& harness, int id, std::vector<json>& events) {
        // Kept answers are not erased, so a test must not reuse an id: it would get the earlier
        // answer back.
        if (auto kept = m_answers.find(id); kept != m_answers.end()) return kept->second;
        // Two limits keep a broken child from hanging the test: 30 s for each line and 10,000
        // lines in all. The end of the output also leaves the loop.
        for (int lines = 0; lines < 10'000; ++lines) {
            auto line = harness.read_line(30s);
            if (!line) break;
            auto value = json::parse(*line);
            if (value.contains("event")) {
                EXPECT_EQ(value["event"], "model-download-progress");
                events.push_back(value["payload"]);
                continue;
            }
            if (value["id"] == id) return value;
            m_answers[value["id"].get<int>()] = value;
        }
        ADD_FAILURE() << "no answer to request " << id;
        // An empty object lets the caller go on to its own checks, where "ok" is then absent.
        return json::object();
    }

    static std::vector<std::string> phases(const std::vector<json>& events) {
        std::vector<std::string> names;
        for (auto& event : events) names.push_back(event["phase"]);
        return names;
    }

    static inline std::unique_ptr<HttpsServer> s_server;
    TempDir m_home;
    std::map<int, json> m_answers;
};

TEST_F(HarnessModelTest, InstallWithProgressThenReinstallWithoutARequest) {
    // The fixed seed gives the same body, and so the same digest, in each run.
    std::mt19937 generator(21);
    std::string body(200'000, '\0');
    for (auto& byte : body) byte = static_cast<char>(generator());
    test_fixtures::write_file(s_server->root() / "model", body);
    const std::string path = "/drip/model?pieces=10&ms=150";
    // The server outlives single tests, so earlier requests would spoil the exact list compared at
    // the end.
    s_server->clear_requests();

    auto harness = start_harness(path, sha256_hex(body));
    std::vector<json> events;
    harness->write_line(R"({"id": 1, "cmd": "install_managed_model", "args": {"modelId": ")" + MODEL_ID + R"("}})");
    json first = answer_to(*harness, 1, events);
    // Needed before the null check: indexing a missing key yields null, so an error answer would
    // otherwise pass as success.
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_TRUE(first["ok"].is_null());
    auto seen = phases(events);
    // Four events mean at least one more between the opening "downloading" and the closing
    // "verifying" and "installed", so progress was reported during the transfer.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front(), "downloading");
    EXPECT_EQ(events.front()["downloadedBytes"], 0);
    EXPECT_EQ(events.front()["totalBytes"], body.size());
    EXPECT_EQ(seen[seen.size() - 2], "verifying");
    EXPECT_EQ(seen.back(), "installed");
    EXPECT_EQ(events.back()["downloadedBytes"], body.size());

    // Emptied so that the phases compared after request 3 are those of the second installation
    // alone.
    events.clear();
    harness->write_line(R"({"id": 2, "cmd": "get_managed_models", "args": {}})");
    json listed = answer_to(*harness, 2, events);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["installed"], true);
    EXPECT_EQ(listed["ok"][0]["bytesOnDisk"], body.size());

    harness->write_line(R"({"id": 3, "cmd": "install_managed_model", "args": {"modelId": ")" + MODEL_ID + R"("}})");
    json again = answer_to(*harness, 3, events);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(phases(events), (std::vector<std::string>{"verifying", "installed"}));
    // Still a single request, logged without its query: the second installation hashed the file on
    // disk and did not contact the server.
    EXPECT_EQ(s_server->requests(), (std::vector<std::string>{"/drip/model"}));

    harness->close_input();
    EXPECT_EQ(harness->wait_exit(30s), 0);
}

TEST_F(HarnessModelTest, CancelARunningInstallation) {
    std::string body(100'000, 'm');
    test_fixtures::write_file(s_server->root() / "stalled", body);
    auto harness = start_harness("/stall/stalled", sha256_hex(body));
    std::vector<json> events;

    // With nothing running, a cancel is answered with false and not with an error.
    harness->write_line(R"({"id": 1, "cmd": "cancel_managed_model", "args": {"modelId": ")" + MODEL_ID + R"("}})");
    EXPECT_EQ(answer_to(*harness, 1, events)["ok"], false);

    harness->write_line(R"({"id": 2, "cmd": "install_managed_model", "args": {"modelId": ")" + MODEL_ID + R"("}})");
    // The first "downloading" event says the body has begun and then stalls.
    for (int lines = 0; lines < 100 && events.empty(); ++lines) {
        auto line = harness->read_line(30s);
        ASSERT_TRUE(line.has_value());
        auto value = json::parse(*line);
        if (value.contains("event")) events.push_back(value["payload"]);
    }
    ASSERT_EQ(phases(events), (std::vector<std::string>{"downloading"}));

    harness->write_line(R"({"id": 3, "cmd": "cancel_managed_model", "args": {"modelId": ")" + MODEL_ID + R"("}})");
    // The two answers may come in either order. If the installation's arrives first, answer_to
    // stores it and the next call finds it there; the events land in the same vector both ways.
    json cancelled_answer = answer_to(*harness, 3, events);
    EXPECT_EQ(cancelled_answer["ok"], true);
    json install_answer = answer_to(*harness, 2, events);
    EXPECT_EQ(install_answer["err"], "Download annullato dall'utente");
    EXPECT_EQ(phases(events).back(), "cancelled");
    // The closing event of a cancelled run drops the known figures: the count goes back to 0 and
    // the total to null.
    EXPECT_EQ(events.back()["downloadedBytes"], 0);
    EXPECT_TRUE(events.back()["totalBytes"].is_null());

    auto models = m_home.path() / "data" / "app.pexa.local" / "models";
    // The folder made for the download stays, but neither a partial nor a finished file is left in
    // it.
    EXPECT_TRUE(fs::is_directory(models));
    EXPECT_TRUE(fs::is_empty(models));
    harness->close_input();
    EXPECT_EQ(harness->wait_exit(30s), 0);
}

}  // namespace
