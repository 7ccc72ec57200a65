#include "platform/close_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each case runs in a child process of its own (a death test): the handlers
// are process-wide and installed once, and a case may end its process.
TEST(CloseSignals, TheFirstAsksForTheCloseALaterOneEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int ignored_at_start;  // 0: none
        int first;
        int heard;             // what the pipe says after the first
        std::chrono::milliseconds gap;
        int second;            // 0: none
        std::function<bool(int)> ends;
    };
    const Case cases[] = {
        {"one signal asks for the close and the process goes on", 0, SIGTERM, SIGTERM, 0ms, 0,
         testing::ExitedWithCode(0)},
        // A service manager sends SIGHUP right after its SIGTERM.
        {"a second one at once is the same request", 0, SIGTERM, SIGTERM, 0ms, SIGHUP, testing::ExitedWithCode(0)},
        {"a second one later ends the process by its default action", 0, SIGINT, SIGINT,
         platform::SAME_REQUEST + 200ms, SIGINT, testing::KilledBySignal(SIGINT)},
        {"so does a different one", 0, SIGHUP, SIGHUP, platform::SAME_REQUEST + 200ms, SIGTERM,
         testing::KilledBySignal(SIGTERM)},
        // As under nohup: closing the terminal leaves the app running.
        {"a signal ignored at start stays ignored", SIGHUP, SIGHUP, 0, 0ms, 0, testing::ExitedWithCode(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&c] {
            if (c.ignored_at_start) ::signal(c.ignored_at_start, SIG_IGN);
            auto read_end = platform::watch_close_signals();
            if (!read_end) _exit(90);
            ::raise(c.first);
            if (platform::take_close_signal(*read_end) != c.heard) _exit(91);
            std::this_thread::sleep_for(c.gap);
            if (c.second) ::raise(c.second);
            // Only the first is ever heard.
            if (platform::take_close_signal(*read_end) != 0) _exit(92);
            _exit(0);
        };
        EXPECT_EXIT(run(), c.ends, "");
    }
}

}  // namespace
