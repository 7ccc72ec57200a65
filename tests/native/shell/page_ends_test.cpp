#include "shell/page_ends.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shell::PageEndAction;
using shell::PageEndReason;
using shell::PageEnds;

// Ends of the page's process at the given seconds: the window loads the page
// again unless it is the third end within a minute.
TEST(PageEnds, AThirdEndWithinAMinuteGivesUp) {
    struct Case {
        const char* name;
        std::vector<int> seconds;
        std::vector<PageEndAction> actions;
    };
    constexpr auto R = PageEndAction::Reload;
    constexpr auto G = PageEndAction::GiveUp;
    const Case cases[] = {
        {"one end", {0}, {R}},
        {"three ends at once", {0, 1, 2}, {R, R, G}},
        {"three ends in 59 s", {0, 30, 59}, {R, R, G}},
        {"the first of three ended a minute before the third", {0, 30, 60}, {R, R, R}},
        {"an end an hour apart from the two before", {0, 10, 3600}, {R, R, R}},
        {"ends spread out, then two in a row", {0, 59, 100, 110}, {R, R, R, G}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageEnds ends;
        const auto start = PageEnds::Clock::time_point{} + std::chrono::hours(1);
        std::vector<PageEndAction> actions;
        for (int second : c.seconds)
            actions.push_back(ends.ended(PageEndReason::Crashed, start + std::chrono::seconds(second)));
        EXPECT_EQ(actions, c.actions);
    }
}

// The page loaded after an end is told why once; the answer handed over
// stays until the page has stored it, so a second end before that loses it not.
TEST(PageEnds, TheReasonIsToldOnceTheAnswerStaysUntilDropped) {
    PageEnds ends;
    EXPECT_EQ(ends.take(), R"({"reason":null,"answer":null})");
    ASSERT_TRUE(ends.hold(R"({"message":{"text":"La penale è di \"1.250 €\""}})"));
    (void)ends.ended(PageEndReason::ExceededMemory, PageEnds::Clock::now());
    const std::string held = R"("{\"message\":{\"text\":\"La penale è di \\\"1.250 €\\\"\"}}")";
    EXPECT_EQ(ends.take(), R"({"reason":"memory","answer":)" + held + "}");
    EXPECT_EQ(ends.take(), R"({"reason":null,"answer":)" + held + "}");
    (void)ends.ended(PageEndReason::Crashed, PageEnds::Clock::now());
    EXPECT_EQ(ends.take(), R"({"reason":"crashed","answer":)" + held + "}");
    ends.drop();
    EXPECT_EQ(ends.take(), R"({"reason":null,"answer":null})");
}

TEST(PageEnds, AnAnswerLargerThanAnyAnswerIsNotHeld) {
    PageEnds ends;
    ASSERT_TRUE(ends.hold("{}"));
    EXPECT_FALSE(ends.hold(std::string(shell::HELD_ANSWER_LIMIT + 1, ' ')));
    EXPECT_EQ(ends.take(), R"({"reason":null,"answer":"{}"})");
}

}  // namespace
