// The managed llama-server through vantor-harness with the real llama-server
// that the set-up builds beside the executables, serving a tiny model made
// for the test, on 127.0.0.1:18080.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>

#include "harness_process.hpp"
#include "loopback_http.hpp"
#include "model_manager.hpp"
#include "platform/free_port.hpp"

namespace runtime_test {
namespace {

const std::filesystem::path SOURCE_DIR = VANTOR_SOURCE_DIR;
const std::filesystem::path REAL_SERVER = BUILD_DIR / "llama-server";
const std::filesystem::path LLAMA_SOURCE = BUILD_DIR / "runtime-sidecar" / "llama.cpp";
const std::string ALIAS_PATTERN = "pexa-orlume-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

bool port_free() { return platform::probe_loopback_port(18080) == platform::PortState::Free; }

// Runs a program to its end; answers its exit status (-1: it did not run).
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> command_line(std::uint32_t pid) {
    std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or(""));
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

// Closed connections in TIME_WAIT whose local end is 127.0.0.1:18080.
int time_wait_on_18080() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == "0100007F:46A0" && state == "06") ++count;
    }
    return count;
}

const char* CHAT_BODY =
    R"({"model":"m","messages":[{"role":"user","content":"ciao"}],"temperature":0.7,"top_p":0.8,)"
    R"("max_tokens":24,"stream":true,"stream_options":{"include_usage":true}})";

// The tiny model at the managed model's place, and the test catalog entry's
// digest made from it.
class RealServer : public RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        if (!std::filesystem::exists(REAL_SERVER) || !std::filesystem::exists(LLAMA_SOURCE / "gguf-py")) {
            // CI always runs the set-up that builds the server; elsewhere a
            // plain build may not have it yet.
            if (std::getenv("CI")) FAIL() << "llama-server is missing: scripts/setup builds it";
            GTEST_SKIP() << "llama-server is not built yet: run scripts/setup";
        }
        ASSERT_EQ(run({"/usr/bin/python3", (SOURCE_DIR / "tests/fixtures/make_tiny_model.py").string(),
                       LLAMA_SOURCE.string(), model_path().string()}),
                  0)
            << "the tiny model could not be made";
        // The harness passes its environment on to the server: two threads,
        // as on a desktop with other work to do, keep a busy test machine
        // from starving the generation.
        ::setenv("LLAMA_ARG_THREADS", "2", 1);
        auto digest = sha256_file(model_path());
        ASSERT_TRUE(digest) << digest.error();
        m_digest = *digest;
    }

    // The harness as the product runs: the companion is the one beside it.
    std::unique_ptr<HarnessProcess> product_harness() {
        return std::make_unique<HarnessProcess>(m_root, m_digest, 60000, std::nullopt);
    }
};

// start -> ready -> status -> a streamed chat -> stop -> start again at once,
// with the chat's closed connections in TIME_WAIT on the port -> exit with
// the server running.
TEST_F(RealServer, LifecycleThroughTheHarness) {
    ASSERT_TRUE(eventually(port_free, 30s)) << "something else holds 127.0.0.1:18080";
    auto app = product_harness();

    auto started = app->call("start_managed_runtime", 60s);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(started["ok"]["status"], "process_started");
    auto pid = started["ok"]["pid"].get<std::uint32_t>();

    // The program beside the executable, with its ten arguments.
    auto args = command_line(pid);
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
              (std::vector<std::string>{REAL_SERVER.string(), "-m", model_path().string(), "-c", "4096", "--host",
                                        "127.0.0.1", "--port", "18080", "--alias"}));
    EXPECT_TRUE(std::regex_match(args.back(), std::regex(ALIAS_PATTERN))) << args.back();

    auto ready = app->call("wait_managed_runtime_ready", 90s);
    ASSERT_TRUE(ready.contains("ok")) << ready.dump() << app->standard_error();
    EXPECT_EQ(ready["ok"]["status"], "ready");
    EXPECT_EQ(ready["ok"]["modelId"], args.back());
    auto models = json::parse(http("http://127.0.0.1:18080/v1/models").body);
    EXPECT_EQ(models["data"][0]["id"], args.back());

    auto status = app->call("get_managed_runtime_status");
    EXPECT_EQ(status["ok"]["status"], "process_started");
    EXPECT_EQ(status["ok"]["pid"], pid);

    // The chat's connection stays open, as the page's HTTP client keeps it,
    // until the server has stopped.
    std::unique_ptr<CURL, void (*)(CURL*)> connection(curl_easy_init(), curl_easy_cleanup);
    auto chat = http("http://127.0.0.1:18080/v1/chat/completions", std::string(CHAT_BODY), connection.get());
    ASSERT_EQ(chat.status, 200) << chat.body;
    EXPECT_NE(chat.body.find("\"delta\""), std::string::npos) << chat.body;
    EXPECT_NE(chat.body.find("\"usage\""), std::string::npos) << chat.body;
    EXPECT_NE(chat.body.find("data: [DONE]"), std::string::npos) << chat.body;

    auto stopped = app->call("stop_managed_runtime");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    EXPECT_EQ(stopped["ok"]["status"], "stopped");
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 30s)) << "the stopped server still runs";

    // The server's end closed first, so once the client lets go the port
    // holds a connection in TIME_WAIT, which the free-port rule must not
    // take for a listener.
    connection.reset();
    EXPECT_TRUE(eventually([] { return time_wait_on_18080() > 0; }, 30s));
    auto again = app->call("start_managed_runtime", 60s);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    auto second_pid = again["ok"]["pid"].get<std::uint32_t>();
    auto ready_again = app->call("wait_managed_runtime_ready", 90s);
    ASSERT_TRUE(ready_again.contains("ok")) << ready_again.dump();
    EXPECT_NE(ready_again["ok"]["modelId"], ready["ok"]["modelId"]);

    // Closing the app with the server running stops it: no process is left.
    app->close_input();
    auto exit_status = app->wait_exit(60s);
    ASSERT_TRUE(exit_status);
    EXPECT_TRUE(WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0);
    EXPECT_TRUE(eventually([&] { return process_gone(second_pid); }, 30s));
    EXPECT_TRUE(eventually([&] { return servers_under(m_root).empty(); }, 30s));
    EXPECT_TRUE(eventually(port_free, 30s));
}

// A data folder named on a Latin-1 system ("Jos\xe9": one byte that is not
// UTF-8): the model installed there starts, and the server is given its path
// as the bytes on disk.
TEST_F(RealServer, StartsFromADataFolderWhosePathIsNotUtf8) {
    ASSERT_TRUE(eventually(port_free, 30s)) << "something else holds 127.0.0.1:18080";
    const auto root = m_root / "Jos\xe9";
    const auto models = root / "data" / "app.pexa.local" / "models";
    std::filesystem::create_directories(models);
    std::filesystem::rename(model_path(), models / MODEL_FILE_NAME);
    auto app = std::make_unique<HarnessProcess>(root, m_digest, 60000, std::nullopt);

    auto started = app->call("start_managed_runtime", 60s);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    auto pid = started["ok"]["pid"].get<std::uint32_t>();
    auto args = command_line(pid);
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[2], (models / MODEL_FILE_NAME).string());

    auto ready = app->call("wait_managed_runtime_ready", 90s);
    ASSERT_TRUE(ready.contains("ok")) << ready.dump() << app->standard_error();
    EXPECT_EQ(ready["ok"]["modelId"], args.back());

    app->close_input();
    EXPECT_TRUE(app->wait_exit(60s));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 30s));
}

}  // namespace
}  // namespace runtime_test
