#pragma once
// Test helpers of the port-bound runtime tests: vantor-harness as a real
// child process with a temporary data folder and a test catalog entry, and
// small probes of processes and of port 18080.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/sha256.hpp"

extern char** environ;

namespace runtime_test {

using nlohmann::json;
using namespace std::chrono_literals;

inline const std::filesystem::path BUILD_DIR = VANTOR_BINARY_DIR;
inline const std::filesystem::path FAKE_SERVER = FAKE_LLAMA_SERVER;
inline constexpr const char* MODEL_FILE_NAME = "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf";

// Polls `done` every 20 ms until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The whole of a file under /proc, or nothing once its process has gone:
// reading the file of a process that ends meanwhile fails with ESRCH, which
// std::ifstream would throw, and on a busy machine processes end all the time.
inline std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// A process that no longer runs: gone, or a zombie waiting for its reaper.
inline bool process_gone(std::uint32_t pid) {
    auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return true;
    auto paren = text->rfind(')');
    return paren == std::string::npos || paren + 2 >= text->size() || (*text)[paren + 2] == 'Z';
}

// Process ids of running model servers (fake or real) whose model lies under `folder`.
inline std::vector<std::uint32_t> servers_under(const std::filesystem::path& folder) {
    std::vector<std::uint32_t> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        auto name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto text = read_proc_file(entry->path() / "cmdline").value_or("");
        if (text.find("llama-server") == std::string::npos || text.find(folder.string()) == std::string::npos)
            continue;
        auto pid = static_cast<std::uint32_t>(std::stoul(name));
        if (!process_gone(pid)) found.push_back(pid);
    }
    return found;
}

// vantor-harness with its own data folder, running `companion` as the model
// server (none: the one beside the executable). Requests go in as JSON lines
// and the answer with the same id comes back; events and stray lines are kept.
class HarnessProcess {
public:
    HarnessProcess(const std::filesystem::path& root, const std::string& digest,
                   std::optional<int> ready_timeout_ms = std::nullopt,
                   std::optional<std::filesystem::path> companion = FAKE_SERVER) {
        std::vector<std::string> args = {(BUILD_DIR / "vantor-harness").string(), "--catalog-url",
                                         "http://127.0.0.1:9/model.gguf", "--catalog-sha256", digest};
        if (companion) {
            args.push_back("--companion");
            args.push_back(companion->string());
        }
        if (ready_timeout_ms) {
            args.push_back("--ready-timeout-ms");
            args.push_back(std::to_string(*ready_timeout_ms));
        }
        std::vector<std::string> env = {"XDG_DATA_HOME=" + (root / "data").string(),
                                        "XDG_CONFIG_HOME=" + (root / "config").string()};
        for (char** entry = environ; *entry; ++entry) {
            std::string_view item = *entry;
            if (!item.starts_with("XDG_DATA_HOME=") && !item.starts_with("XDG_CONFIG_HOME=")) env.emplace_back(item);
        }
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        m_pid = pid;
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_input = in[1];
        m_out_reader = std::thread([this, fd = out[0]] { read_stream(fd, false); });
        m_err_reader = std::thread([this, fd = err[0]] { read_stream(fd, true); });
    }

    ~HarnessProcess() {
        if (m_input >= 0) ::close(m_input);
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            wait_exit(60s);
        }
        m_out_reader.join();
        m_err_reader.join();
    }

    pid_t pid() const { return m_pid; }

    // Sends a request without waiting for its answer; answers its id.
    int send(const std::string& command) {
        int id = ++m_next_id;
        json line{{"id", id}, {"cmd", command}, {"args", json::object()}};
        std::string text = line.dump() + "\n";
        EXPECT_EQ(::write(m_input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return id;
    }

    // The answer line of request `id`: {"ok": ...} or {"err": "..."}.
    json answer(int id, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(m_mutex);
        json found;
        bool got = m_changed.wait_for(lock, limit, [&] {
            for (const auto& line : m_lines)
                if (line.contains("id") && line["id"] == id) {
                    found = line;
                    return true;
                }
            return false;
        });
        if (!got) ADD_FAILURE() << "no answer to request " << id;
        return found;
    }

    json call(const std::string& command, std::chrono::milliseconds limit = 30s) {
        return answer(send(command), limit);
    }

    // Ends the input: the harness answers what is pending, runs the exit
    // hook and exits.
    void close_input() {
        ::close(m_input);
        m_input = -1;
    }

    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        eventually(
            [&] {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
                return m_status.has_value();
            },
            limit);
        return m_status;
    }

    std::string standard_error() {
        std::lock_guard lock(m_mutex);
        return m_stderr;
    }

private:
    void read_stream(int fd, bool is_stderr) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            std::lock_guard lock(m_mutex);
            if (is_stderr) {
                m_stderr.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t feed;
            while ((feed = pending.find('\n')) != std::string::npos) {
                auto parsed = json::parse(pending.substr(0, feed), nullptr, false);
                pending.erase(0, feed + 1);
                if (!parsed.is_discarded()) m_lines.push_back(std::move(parsed));
            }
            m_changed.notify_all();
        }
        ::close(fd);
    }

    pid_t m_pid = -1;
    int m_input = -1;
    int m_next_id = 0;
    std::optional<int> m_status;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<json> m_lines;
    std::string m_stderr;
    std::thread m_out_reader;
    std::thread m_err_reader;
};

// A temporary folder per test, with the model file at its place in the
// data folder and its mode file beside it.
class RuntimeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = std::filesystem::temp_directory_path() /
                 ("vantor-rt-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        m_models = m_root / "data" / "app.pexa.local" / "models";
        std::filesystem::create_directories(m_models);
        write_model("GGUF modello di prova");
    }
    void TearDown() override {
        // Whatever a test did, it must leave no server behind.
        EXPECT_TRUE(eventually([&] { return servers_under(m_root).empty(); }, 30s))
            << "a llama-server outlived its test";
        std::filesystem::remove_all(m_root);
    }

    void write_model(const std::string& bytes) {
        std::ofstream(model_path(), std::ios::binary | std::ios::trunc) << bytes;
        m_digest = sha256_hex(bytes);
    }
    void set_mode(const std::string& lines) {
        std::ofstream(model_path().string() + ".mode", std::ios::trunc) << lines;
    }
    std::filesystem::path model_path() const { return m_models / MODEL_FILE_NAME; }

    std::unique_ptr<HarnessProcess> harness(std::optional<int> ready_timeout_ms = std::nullopt) {
        return std::make_unique<HarnessProcess>(m_root, m_digest, ready_timeout_ms);
    }

    std::filesystem::path m_root;
    std::filesystem::path m_models;
    std::string m_digest;
};

}  // namespace runtime_test
