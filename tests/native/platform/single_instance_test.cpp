#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/close_signals.hpp"

#include "fixtures/https_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_fixtures::TempDir;

// Open-file-description locks exclude two descriptors of one process just as
// two processes, so one test process plays both launches.
TEST(SingleInstance, ClaimsHandOversAndWhatALaunchFindsInTheFolder) {
    struct Case {
        const char* name;
        // Prepares the folder; may hand back a primary that stays for the claim.
        std::function<std::optional<platform::PrimaryInstance>(const fs::path&)> before;
        bool primary_answers;
        const char* outcome;  // "primary", "handed over", or the start of the failure text
    };
    auto claim = [](const fs::path& folder) {
        auto claimed = platform::claim_or_hand_over(folder, 60s);
        EXPECT_TRUE(claimed && *claimed) << (claimed ? "handed over" : claimed.error());
        return claimed && *claimed ? std::move(*claimed) : std::optional<platform::PrimaryInstance>();
    };
    auto nothing = [](const fs::path&) { return std::optional<platform::PrimaryInstance>(); };
    const Case cases[] = {
        {"a folder that does not exist yet", nothing, false, "primary"},
        {"a running instance that answers", claim, true, "handed over"},
        // A start that never reaches its event loop must not hold the launch forever.
        {"a running instance that never answers", claim, false, "l'istanza già aperta non risponde"},
        // What an instance that was killed leaves behind: the lock file and
        // the socket, with nobody holding the one or listening on the other.
        {"the files of an ended instance",
         [&](const fs::path& folder) {
             claim(folder);
             return std::optional<platform::PrimaryInstance>();
         },
         false, "primary"},
        {"a folder standing at the lock file's name",
         [](const fs::path& folder) {
             fs::create_directories(folder / platform::INSTANCE_LOCK_NAME);
             return std::optional<platform::PrimaryInstance>();
         },
         false, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path folder = home.path() / "data" / "app.pexa.local";
        std::optional<platform::PrimaryInstance> running = c.before(folder);

        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::thread loop;
        if (c.primary_answers)
            loop = std::thread([&] {
                while (!stop) {
                    answered += platform::accept_hand_overs(running->listener);
                    std::this_thread::sleep_for(10ms);
                }
            });
        auto claimed = platform::claim_or_hand_over(folder, c.primary_answers ? 60s : 500ms);
        stop = true;
        if (loop.joinable()) loop.join();

        const std::string outcome = c.outcome;
        if (outcome == "primary") {
            ASSERT_TRUE(claimed && *claimed) << (claimed ? "handed over" : claimed.error());
            EXPECT_TRUE(fs::is_socket(folder / platform::INSTANCE_SOCKET_NAME));
        } else if (outcome == "handed over") {
            ASSERT_TRUE(claimed) << claimed.error();
            EXPECT_FALSE(claimed->has_value());
            EXPECT_EQ(answered, 1);
        } else {
            ASSERT_FALSE(claimed);
            EXPECT_NE(claimed.error().find(outcome), std::string::npos) << claimed.error();
        }
    }
}

// A task that shares the process's descriptor table and nothing else, as a
// thread that the kernel holds in fsync on a device that no longer answers
// does: the process's descriptors stay open after its end, for as long as
// the task lives (here a minute at most, unless the test ends it sooner).
int held_in_kernel(void*) {
    ::sleep(60);
    return 0;
}

pid_t hold_descriptor_table() {
    alignas(16) static char stack[64 * 1024];
    return ::clone(held_in_kernel, stack + sizeof stack, CLONE_FILES | SIGCHLD, nullptr);
}

// What a primary that ended the way `end` ends it says: the id of the task
// that holds its descriptors, and how it ended (a wait status). It runs in a
// child process of its own, made before any thread of the test's, and talks
// through a pipe of which the parent reads only the id (the holding task
// keeps the other end open).
struct Ended {
    pid_t task = 0;
    int status = 0;
};

Ended run_primary(const std::function<void(int report)>& end) {
    Ended ended;
    int report[2];
    if (::pipe(report) != 0) return ended;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        end(report[1]);
        _exit(99);
    }
    ::close(report[1]);
    if (::read(report[0], &ended.task, sizeof ended.task) != sizeof ended.task) ended.task = 0;
    ::close(report[0]);
    while (::waitpid(child, &ended.status, 0) < 0 && errno == EINTR) {
    }
    return ended;
}

// However the primary ends while such a task holds its descriptors, the next
// launch claims the folder at once.
TEST(SingleInstance, TheClaimIsLetGoOfHoweverThePrimaryEnds) {
    struct Case {
        const char* name;
        bool loop_runs;
        int first;   // 0: the exit once the saves are done or given up
        int second;  // 0: none
        int killed_by;  // 0: ended with status 0
    };
    const Case cases[] = {
        {"the exit, past its bound", true, 0, 0, 0},
        {"a close signal before the window exists", false, SIGTERM, 0, SIGTERM},
        {"a second close signal while closing", true, SIGTERM, SIGINT, SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path folder = home.path() / "data" / "app.pexa.local";
        Ended ended = run_primary([&](int report) {
            auto signals = platform::watch_close_signals();
            if (!signals) _exit(90);
            auto claimed = platform::claim_or_hand_over(folder, 5s);
            if (!claimed || !*claimed) _exit(91);
            platform::hold_claim(std::move(**claimed));
            pid_t task = hold_descriptor_table();
            if (task < 0) _exit(92);
            if (::write(report, &task, sizeof task) != sizeof task) _exit(93);
            if (c.loop_runs) platform::let_loop_take_close_signals();
            if (c.first == 0) {
                platform::let_go_of_claim();
                _exit(0);
            }
            ::kill(::getpid(), c.first);
            if (c.second) {
                // The same request is timed from when the first is heard,
                // which on a busy machine may be well after it was sent.
                pollfd first{signals->fd(), POLLIN, 0};
                while (::poll(&first, 1, -1) < 0 && errno == EINTR) {
                }
                std::this_thread::sleep_for(platform::SAME_REQUEST + 200ms);
                ::kill(::getpid(), c.second);
            }
            std::this_thread::sleep_for(10s);
            _exit(94);
        });
        ASSERT_GT(ended.task, 0);
        if (c.killed_by) {
            EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == c.killed_by) << ended.status;
        } else {
            EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
        }
        // Still holding the ended primary's descriptors.
        EXPECT_EQ(::kill(ended.task, 0), 0);
        auto claimed = platform::claim_or_hand_over(folder, 3s);
        EXPECT_TRUE(claimed && *claimed) << (claimed ? "handed over" : claimed.error());
        ::kill(ended.task, SIGKILL);
    }
}

}  // namespace
