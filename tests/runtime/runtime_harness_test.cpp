// The managed llama-server through vantor-harness, with the fake
// llama-server as the companion program on 127.0.0.1:18080.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "harness_process.hpp"
#include "loopback_http.hpp"
#include "platform/free_port.hpp"

namespace runtime_test {
namespace {

const std::string ALIAS_PATTERN = "pexa-orlume-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

bool port_free() { return platform::probe_loopback_port(18080) == platform::PortState::Free; }

const char* CHAT_BODY =
    R"({"model":"m","messages":[{"role":"user","content":"ciao"}],"temperature":0.7,"top_p":0.8,)"
    R"("max_tokens":512,"stream":true,"stream_options":{"include_usage":true}})";

using Runtime = RuntimeFixture;

// start -> ready -> status -> stop -> start again at once -> exit.
TEST_F(Runtime, FullLifecycleAndACleanExit) {
    ASSERT_TRUE(eventually(port_free, 30s)) << "something else holds 127.0.0.1:18080";
    auto app = harness();

    auto started = app->call("start_managed_runtime");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(started["ok"]["status"], "process_started");
    EXPECT_EQ(started["ok"]["endpoint"], "http://127.0.0.1:18080");
    auto pid = started["ok"]["pid"].get<std::uint32_t>();

    auto ready = app->call("wait_managed_runtime_ready");
    ASSERT_TRUE(ready.contains("ok")) << ready.dump();
    EXPECT_EQ(ready["ok"]["status"], "ready");
    EXPECT_EQ(ready["ok"]["endpoint"], "http://127.0.0.1:18080");
    EXPECT_TRUE(std::regex_match(ready["ok"]["modelId"].get<std::string>(), std::regex(ALIAS_PATTERN)));
    // The alias is the one the server was started with.
    auto models = json::parse(http("http://127.0.0.1:18080/v1/models").body);
    EXPECT_EQ(models["data"][0]["id"], ready["ok"]["modelId"]);

    auto status = app->call("get_managed_runtime_status");
    EXPECT_EQ(status["ok"]["status"], "process_started");
    EXPECT_EQ(status["ok"]["pid"], pid);

    // A second start while one runs changes nothing.
    auto twice = app->call("start_managed_runtime");
    EXPECT_EQ(twice["err"], "Motore già avviato o in avvio");
    EXPECT_EQ(app->call("get_managed_runtime_status")["ok"]["pid"], pid);

    // A streamed chat leaves the server's closed connections in TIME_WAIT on
    // the port; the next start must not take them for a listener.
    auto chat = http("http://127.0.0.1:18080/v1/chat/completions", std::string(CHAT_BODY));
    ASSERT_EQ(chat.status, 200);
    EXPECT_NE(chat.body.find("data: [DONE]"), std::string::npos);

    auto stopped = app->call("stop_managed_runtime");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    EXPECT_EQ(stopped["ok"], json::parse(R"({"status":"stopped","endpoint":"http://127.0.0.1:18080","pid":null})"));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 30s)) << "the stopped server still runs";

    auto again = app->call("start_managed_runtime");
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    auto second_pid = again["ok"]["pid"].get<std::uint32_t>();
    EXPECT_NE(second_pid, pid);
    auto ready_again = app->call("wait_managed_runtime_ready");
    ASSERT_TRUE(ready_again.contains("ok")) << ready_again.dump();
    EXPECT_NE(ready_again["ok"]["modelId"], ready["ok"]["modelId"]);

    // Closing the app with the server running stops it; the exit is clean.
    app->close_input();
    auto exit_status = app->wait_exit(60s);
    ASSERT_TRUE(exit_status);
    EXPECT_TRUE(WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0);
    EXPECT_EQ(app->standard_error(), "");
    EXPECT_TRUE(eventually([&] { return process_gone(second_pid); }, 30s));
    EXPECT_TRUE(eventually(port_free, 30s));
}

// Listens on port 18080 the way llama-server does (SO_REUSEADDR), so that
// the closed connections of earlier tests never stand in the way.
int listen_on_18080(in_addr_t host) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(18080);
    address.sin_addr.s_addr = htonl(host);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

TEST_F(Runtime, PortTakenByAnotherServer) {
    struct Case {
        const char* name;
        in_addr_t host;
    };
    const Case cases[] = {{"a listener on the loopback address", INADDR_LOOPBACK},
                          {"a listener on every address", INADDR_ANY}};
    auto app = harness();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(eventually(port_free, 30s)) << "something else holds 127.0.0.1:18080";
        int listener = listen_on_18080(c.host);
        ASSERT_GE(listener, 0) << std::strerror(errno);
        EXPECT_EQ(app->call("start_managed_runtime")["err"], "Porta 18080 già occupata");
        EXPECT_EQ(app->call("get_managed_runtime_status")["ok"]["status"], "stopped");
        EXPECT_TRUE(servers_under(m_root).empty());
        ::close(listener);
    }
}

// A llama-server that the user started on the managed port.
TEST_F(Runtime, PortTakenByAUserServer) {
    ASSERT_TRUE(eventually(port_free, 30s)) << "something else holds 127.0.0.1:18080";
    std::string program = FAKE_SERVER.string();
    std::string model = model_path().string();
    const char* argv[] = {program.c_str(), "-m", model.c_str(), "--port", "18080", nullptr};
    pid_t user_server = -1;
    ASSERT_EQ(posix_spawn(&user_server, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(eventually([] { return !port_free(); }, 30s));

    auto app = harness();
    EXPECT_EQ(app->call("start_managed_runtime")["err"], "Porta 18080 già occupata");
    EXPECT_EQ(app->call("get_managed_runtime_status")["ok"]["status"], "stopped");
    ::kill(user_server, SIGKILL);
    int status = 0;
    ::waitpid(user_server, &status, 0);
}

// What a wait answers for each kind of server behaviour. "{alias}" stands
// for the alias of the started server.
TEST_F(Runtime, WaitAnswersForEachServerBehaviour) {
    struct Case {
        const char* mode;
        std::string expected;  // an answer's "err", or "ready" for a ready answer
        bool times_out = false;
    };
    const Case cases[] = {
        {"padded-id", "ready"},
        {"foreign-id", "Il server HTTP non corrisponde al runtime gestito"},
        {"blank-id", "Timeout caricamento modello: Nessun modello valido in /v1/models", true},
        {"huge-models", "Timeout caricamento modello: Nessun modello valido in /v1/models", true},
        {"never-ready", "Timeout caricamento modello: Modello in caricamento: HTTP 503 Service Unavailable", true},
        {"exit-at-once",
         "llama-server terminato: code=Some(1), signal=None. Log: build: fake llama-server | system info: n_threads = "
         "1 | error: failed to load model '{model}'"},
        {"chatty-exit",
         "llama-server terminato: code=Some(3), signal=None. Log: " + std::string(200, 'a') +
             " | riga quattro | riga cinque | ultima riga: errore fatale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(eventually(port_free, 30s));
        set_mode(std::string("mode ") + c.mode + "\nload-ms 0\n");
        // Only the waits that must time out get a short limit; the others
        // end on what the server does, however long a busy machine takes to
        // start it.
        auto app = harness(c.times_out ? 1500 : 120000);
        auto started = app->call("start_managed_runtime");
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        // A child that ends at once may already be gone from the answer.
        auto pid = started["ok"]["pid"].is_null() ? 0u : started["ok"]["pid"].get<std::uint32_t>();
        // A wait that times out names what the server last answered: it must
        // be listening before the wait begins, so that it has answered by then.
        if (c.times_out) ASSERT_TRUE(eventually([] { return !port_free(); }, 30s));
        auto ready = app->call("wait_managed_runtime_ready", 150s);
        if (c.expected == "ready") {
            ASSERT_TRUE(ready.contains("ok")) << ready.dump();
            EXPECT_TRUE(std::regex_match(ready["ok"]["modelId"].get<std::string>(), std::regex(ALIAS_PATTERN)));
        } else {
            std::string expected = std::regex_replace(c.expected, std::regex("\\{model\\}"), model_path().string());
            EXPECT_EQ(ready["err"], expected) << ready.dump();
        }
        app->close_input();
        EXPECT_TRUE(app->wait_exit(60s));
        EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 30s));
    }
}

// A child that ended by itself: the status turns "stopped" on its own, and a
// stop succeeds and forgets the recorded end.
TEST_F(Runtime, ChildThatEndsByItself) {
    set_mode("mode exit-at-once\n");
    auto app = harness();
    auto started = app->call("start_managed_runtime");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(eventually([&] { return app->call("get_managed_runtime_status")["ok"]["status"] == "stopped"; }, 30s));
    auto first = app->call("wait_managed_runtime_ready");
    EXPECT_TRUE(first["err"].get<std::string>().starts_with("llama-server terminato: code=Some(1)")) << first.dump();
    EXPECT_TRUE(app->call("stop_managed_runtime").contains("ok"));
    EXPECT_EQ(app->call("wait_managed_runtime_ready")["err"], "Il processo llama-server non è in esecuzione");
}

TEST_F(Runtime, StopDuringAWait) {
    // The server notes each request it gets: the wait's first health check
    // shows that the wait has begun before the stop is sent.
    const auto requests = m_root / "requests.log";
    set_mode("mode never-ready\nrequests " + requests.string() + "\n");
    auto app = harness();
    auto started = app->call("start_managed_runtime");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    auto pid = started["ok"]["pid"].get<std::uint32_t>();
    int wait = app->send("wait_managed_runtime_ready");
    ASSERT_TRUE(eventually(
        [&] {
            std::ifstream log(requests);
            std::string text((std::istreambuf_iterator<char>(log)), {});
            return text.find("GET /health") != std::string::npos;
        },
        30s));
    EXPECT_TRUE(app->call("stop_managed_runtime").contains("ok"));
    auto answer = app->answer(wait, 30s);
    EXPECT_EQ(answer["err"], "Il processo gestito è terminato o cambiato");
    // The stopped child's monitor finds no child of its own and records nothing.
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }, 30s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app->call("wait_managed_runtime_ready")["err"], "Il processo llama-server non è in esecuzione");
}

// A start hashes the whole file first; meanwhile a second start and a stop
// are refused, and the start still ends with its child held.
TEST_F(Runtime, StopAndStartRefusedDuringAStart) {
    {
        // A large sparse file keeps the hash busy for a while.
        std::ofstream(model_path(), std::ios::trunc).close();
        std::filesystem::resize_file(model_path(), 768u << 20);
        Sha256 hasher;
        std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 768; ++i) hasher.update(zeros);
        m_digest = hasher.finish_hex();
    }
    auto app = harness();
    int start = app->send("start_managed_runtime");
    ASSERT_TRUE(eventually([&] { return app->call("get_managed_runtime_status")["ok"]["status"] == "starting"; }, 30s));
    EXPECT_EQ(app->call("stop_managed_runtime")["err"], "Avvio del motore ancora in corso");
    EXPECT_EQ(app->call("start_managed_runtime")["err"], "Motore già avviato o in avvio");
    auto started = app->answer(start, 240s);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(app->call("get_managed_runtime_status")["ok"]["pid"], started["ok"]["pid"]);
}

// Without --companion the harness runs what sits beside it, as the product
// does: never the tests' fake. Either nothing is there, or the real server,
// which refuses a model file that is not GGUF; the fake would serve it.
TEST_F(Runtime, WithoutACompanionTheFakeIsNeverRun) {
    ASSERT_TRUE(eventually(port_free, 30s));
    // The real server refuses the file and ends; the limit only has to be
    // longer than that end can take on a busy machine.
    HarnessProcess app(m_root, m_digest, 120000, std::nullopt);
    auto started = app.call("start_managed_runtime");
    if (started.contains("err")) {
        EXPECT_EQ(started["err"], "Impossibile avviare llama-server: No such file or directory");
    } else {
        auto ready = app.call("wait_managed_runtime_ready", 150s);
        ASSERT_TRUE(ready.contains("err")) << ready.dump();
        EXPECT_TRUE(ready["err"].get<std::string>().starts_with("llama-server terminato: ")) << ready.dump();
        EXPECT_EQ(ready["err"].get<std::string>().find("fake"), std::string::npos) << ready.dump();
    }
    app.close_input();
    EXPECT_TRUE(app.wait_exit(60s));
}

// The fixture copied where the app looks for its model server refuses to
// serve: it runs only under its own name.
TEST(Fixture, RefusesToRunAsTheModelServer) {
    auto folder = std::filesystem::temp_directory_path() / ("vantor-fixture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(FAKE_SERVER, folder / "llama-server",
                               std::filesystem::copy_options::overwrite_existing);
    auto output = folder / "output.txt";
    std::string command = "timeout 20 " + (folder / "llama-server").string() + " -m " + (folder / "model.gguf").string() +
                          " --port 1 >" + output.string() + " 2>&1";
    int status = std::system(command.c_str());
    std::ifstream in(output);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(said.find("not the model server"), std::string::npos) << said;
}

// A killed app takes its server with it.
TEST_F(Runtime, SigkillOfTheAppEndsTheServer) {
    auto app = harness();
    auto started = app->call("start_managed_runtime");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    auto pid = started["ok"]["pid"].get<std::uint32_t>();
    ASSERT_TRUE(app->call("wait_managed_runtime_ready").contains("ok"));
    ::kill(app->pid(), SIGKILL);
    ASSERT_TRUE(app->wait_exit(30s));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 30s));
    EXPECT_TRUE(eventually(port_free, 30s));
}

}  // namespace
}  // namespace runtime_test
