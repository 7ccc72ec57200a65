#include "platform/close_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/child_process.hpp"

namespace {

using namespace std::chrono_literals;

// What the pipe says once something was written, or within a safety limit
// (a busy machine may take its time to run the waiting thread).
int heard(const platform::File& read_end) {
    pollfd watch{read_end.fd(), POLLIN, 0};
    if (::poll(&watch, 1, 10'000) <= 0) return 0;
    return platform::take_close_signal(read_end);
}

// The standard output of /bin/sh running `script`, once it has ended.
std::string shell_output(const std::string& script) {
    std::mutex mutex;
    std::condition_variable changed;
    std::string out;
    bool closed = false;
    auto child = platform::spawn_child("/bin/sh", {"/bin/sh", "-c", script}, [&](platform::ChildEvent event) {
        std::lock_guard lock(mutex);
        if (event.kind == platform::ChildEvent::Kind::Stdout) out += event.data;
        if (event.kind == platform::ChildEvent::Kind::Closed) closed = true;
        changed.notify_all();
    });
    if (!child) return "not started";
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return closed; });
    return out;
}

// Each case runs in a child process of its own (a death test): the signals'
// handling is process-wide and set up once, and a case may end its process.
// The signals are sent to the process, as kill, a terminal or a service
// manager sends them.
TEST(CloseSignals, TheFirstAsksForTheCloseALaterOneEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum class Loop { Runs, NotYet };
    struct Case {
        const char* name;
        int ignored_at_start;  // 0: none
        Loop loop;             // whether the window and its loop exist yet
        int first;
        int heard;             // what the pipe says after the first
        std::chrono::milliseconds gap;
        int second;            // 0: none
        std::function<bool(int)> ends;
    };
    const Case cases[] = {
        {"one signal asks for the close and the process goes on", 0, Loop::Runs, SIGTERM, SIGTERM, 0ms, 0,
         testing::ExitedWithCode(0)},
        // A service manager sends SIGHUP right after its SIGTERM.
        {"a second one at once is the same request", 0, Loop::Runs, SIGTERM, SIGTERM, 0ms, SIGHUP,
         testing::ExitedWithCode(0)},
        {"a second one later ends the process by its default action", 0, Loop::Runs, SIGINT, SIGINT,
         platform::SAME_REQUEST + 200ms, SIGINT, testing::KilledBySignal(SIGINT)},
        {"so does a different one", 0, Loop::Runs, SIGHUP, SIGHUP, platform::SAME_REQUEST + 200ms, SIGTERM,
         testing::KilledBySignal(SIGTERM)},
        // As under nohup: closing the terminal leaves the app running.
        {"a signal ignored at start stays ignored", SIGHUP, Loop::Runs, SIGHUP, 0, 0ms, 0, testing::ExitedWithCode(0)},
        // A start-up held before its window exists (a display that does not
        // answer) has nothing to close: one signal ends it.
        {"before the loop one signal ends the process by its default action", 0, Loop::NotYet, SIGTERM, 0, 0ms, 0,
         testing::KilledBySignal(SIGTERM)},
        {"so does a hang-up before the loop", 0, Loop::NotYet, SIGHUP, 0, 0ms, 0, testing::KilledBySignal(SIGHUP)},
        {"one ignored at start stays ignored before the loop too", SIGHUP, Loop::NotYet, SIGHUP, 0, 0ms, 0,
         testing::ExitedWithCode(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&c] {
            if (c.ignored_at_start) ::signal(c.ignored_at_start, SIG_IGN);
            auto read_end = platform::watch_close_signals();
            if (!read_end) _exit(90);
            if (c.loop == Loop::Runs) platform::let_loop_take_close_signals();
            ::kill(::getpid(), c.first);
            if (heard(*read_end) != c.heard) _exit(91);
            std::this_thread::sleep_for(c.gap);
            if (c.second) ::kill(::getpid(), c.second);
            // Only the first is ever heard.
            std::this_thread::sleep_for(500ms);
            if (platform::take_close_signal(*read_end) != 0) _exit(92);
            _exit(0);
        };
        EXPECT_EXIT(run(), c.ends, "");
    }
}

// The standard output of /bin/sh running `script`, started as the web
// view's spawner starts its processes: the signal mask passes through, but
// SIGHUP, SIGINT and SIGTERM are set back to their default action.
std::string shell_output_reset(const std::string& script) {
    int out[2];
    if (::pipe(out) != 0) return "not started";
    pid_t child = ::fork();
    if (child == 0) {
        for (int signo : {SIGHUP, SIGINT, SIGTERM}) ::signal(signo, SIG_DFL);
        ::dup2(out[1], 1);
        ::execl("/bin/sh", "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return text;
}

// Ctrl+C and a terminal's hang-up reach every process of the group: a child
// of the app must be left for the app to end, and one ignored at start stays
// ignored in it too, also when its spawner sets the close signals back to
// their default action.
TEST(CloseSignals, ChildrenOfTheAppAreLeftForTheAppToEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum class Spawner { Ours, Resetting };
    struct Case {
        const char* name;
        int ignored_at_start;
        int signal;
        Spawner spawner;
    };
    const Case cases[] = {
        {"Ctrl+C", 0, SIGINT, Spawner::Ours},
        {"a service manager's stop", 0, SIGTERM, Spawner::Ours},
        {"a hang-up under nohup", SIGHUP, SIGHUP, Spawner::Ours},
        {"Ctrl+C, to a web view's process", 0, SIGINT, Spawner::Resetting},
        {"a hang-up under nohup, to a web view's process", SIGHUP, SIGHUP, Spawner::Resetting},
        // A job started in the background by a shell without job control.
        {"Ctrl+C ignored at start, to a web view's process", SIGINT, SIGINT, Spawner::Resetting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&c] {
            if (c.ignored_at_start) ::signal(c.ignored_at_start, SIG_IGN);
            if (!platform::watch_close_signals()) _exit(90);
            std::string script = "kill -" + std::to_string(c.signal) + " $$; echo vivo";
            std::string said = c.spawner == Spawner::Ours ? shell_output(script) : shell_output_reset(script);
            _exit(said == "vivo\n" ? 0 : 93);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
    }
}

}  // namespace
