#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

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

}  // namespace
