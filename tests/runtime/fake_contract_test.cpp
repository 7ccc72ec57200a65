// Keeps the fake llama-server honest: it must answer the HTTP API the way
// the program's readiness wait and the page's model client rely on.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "harness_process.hpp"
#include "loopback_http.hpp"
#include "platform/free_port.hpp"

namespace runtime_test {
namespace {

// A GET without `post`, a POST with it. The port is the one FakeServer passes to its child.
HttpAnswer request(const std::string& path, const std::optional<std::string>& post = std::nullopt) {
    return http("http://127.0.0.1:18080" + path, post);
}

// The "data:" payloads of a server-sent event stream, in order.
std::vector<std::string> events_of(const std::string& stream) {
    std::vector<std::string> events;
    std::size_t at = 0;
    while (at < stream.size()) {
        auto end = stream.find('\n', at);
        // A last line without a newline still counts; `at` then moves past the end and the loop
        // stops.
        if (end == std::string::npos) end = stream.size();
        std::string line = stream.substr(at, end - at);
        at = end + 1;
        // Blank lines between events and other fields are dropped: "data: [DONE]" gives "[DONE]".
        if (line.starts_with("data: ")) events.push_back(line.substr(6));
    }
    return events;
}

// "stream" makes the answer come as events, and "include_usage" asks for the token counts that the
// first test looks for.
const std::string CHAT =
    R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"ciao"}],)"
    R"("temperature":0.7,"top_p":0.8,"max_tokens":512,"stream":true,"stream_options":{"include_usage":true}})";

// The fake started as a user would start llama-server, with a mode file.
class FakeServer {
public:
    FakeServer(const std::filesystem::path& folder, const std::string& mode_lines) {
        auto mode_file = folder / "fake.mode";
        std::ofstream(mode_file) << mode_lines;
        m_args = {FAKE_SERVER.string(), "-m", (folder / "m.gguf").string(), "-c", "4096",
                  "--host", "127.0.0.1", "--port", "18080", "--alias", "alias-di-prova",
                  "--fake-mode-file", mode_file.string()};
        // argv points into the strings of m_args, so m_args must not change between here and the
        // spawn.
        std::vector<char*> argv;
        for (auto& arg : m_args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        // A busy port shows only that something listens. The model may still be loading, which
        // lets a test see the 503 answers first.
        EXPECT_TRUE(eventually([] { return platform::probe_loopback_port(18080) == platform::PortState::Busy; }, 30s));
    }
    // Waiting after the kill reaps the child and makes sure it has ended before the next test
    // starts a server on the same port.
    ~FakeServer() {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

private:
    std::vector<std::string> m_args;
    pid_t m_pid = -1;
};

using FakeContract = RuntimeFixture;

TEST_F(FakeContract, LoadsThenServesAsLlamaServer) {
    // The load ends when the test says so, not after a time that a slow
    // machine could spend before the first request.
    const auto loaded = m_root / "loaded";
    // The file `loaded` does not exist yet, so the server stays in its loading state until the
    // test creates it. The reply line is the text that the streamed pieces must add up to.
    FakeServer server(m_root, "loaded-when " + loaded.string() + "\nreply Ciao, è una prova.\n");

    // While loading: /health 503, the model list already names the alias
    // with no details, chat refused as loading.
    auto health = request("/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(json::parse(health.body)["error"]["code"], 503);
    auto loading = json::parse(request("/v1/models").body);
    EXPECT_EQ(loading["data"][0]["id"], "alias-di-prova");
    // This holds for a null "meta" and for an absent one, since indexing a non-const json object
    // with an unknown key yields null.
    EXPECT_TRUE(loading["data"][0]["meta"].is_null());
    EXPECT_EQ(request("/v1/chat/completions", CHAT).status, 503);

    // Creating the empty file is the signal; the server may take a moment to notice it, hence the
    // polling of /health.
    std::ofstream(loaded).close();
    ASSERT_TRUE(eventually([] { return request("/health").status == 200; }, 30s));
    auto models = json::parse(request("/v1/models").body);
    const auto& model = models["data"][0];
    EXPECT_EQ(model["id"], "alias-di-prova");
    EXPECT_TRUE(model["owned_by"].is_string());
    for (const char* key : {"size", "n_params", "n_ctx_train"}) EXPECT_TRUE(model["meta"][key].is_number()) << key;

    auto chat = request("/v1/chat/completions", CHAT);
    ASSERT_EQ(chat.status, 200);
    auto events = events_of(chat.body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "[DONE]");
    std::string text;
    bool usage = false, timings = false;
    // Leaves out the last event, as "[DONE]" is not JSON.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        auto event = json::parse(events[i]);
        // An event may carry figures and no choices, so the delta is read only when there is one.
        if (!event["choices"].empty()) {
            const auto& content = event["choices"][0]["delta"]["content"];
            // A delta without text gives null here and adds nothing.
            if (content.is_string()) text += content.get<std::string>();
        }
        // The last event with the key decides the flag, so a later null would undo an earlier
        // count.
        if (event.contains("usage")) usage = event["usage"]["completion_tokens"].is_number();
        if (event.contains("timings")) {
            const auto& figures = event["timings"];
            timings = figures["predicted_n"].is_number() && figures["predicted_per_second"].is_number();
        }
    }
    EXPECT_EQ(text, "Ciao, è una prova.");
    EXPECT_TRUE(usage);
    EXPECT_TRUE(timings);

    EXPECT_EQ(request("/v1/chat/completions", std::string("{non json")).status, 400);
    auto missing = request("/v1/altro");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(json::parse(missing.body)["error"]["message"].is_string());
}

TEST_F(FakeContract, ErrorMidStream) {
    FakeServer server(m_root, "mode error-mid-stream\nload-ms 0\n");
    auto chat = request("/v1/chat/completions", CHAT);
    // The status goes out before the stream breaks, so it is still 200 and the failure shows only
    // in the events.
    ASSERT_EQ(chat.status, 200);
    auto events = events_of(chat.body);
    // Two events are needed because the checks below read the last and the one before it; with
    // fewer, size() - 2 would wrap around.
    ASSERT_GE(events.size(), 2u);
    EXPECT_NE(events.back(), "[DONE]");
    EXPECT_TRUE(json::parse(events.back())["error"]["message"].is_string());
    // Text right before the error shows that the stream broke after part of the answer had
    // arrived, not at its start.
    EXPECT_TRUE(json::parse(events[events.size() - 2])["choices"][0]["delta"]["content"].is_string());
}

}  // namespace
}  // namespace runtime_test
