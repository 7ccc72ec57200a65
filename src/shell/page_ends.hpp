#pragma once
// What the window keeps across an end of its page's process (a crash, the
// system's memory killer, a signal): when the page ended, why, and the answer
// the page was streaming as it last handed it over.
//
// States: live (the page runs; it may hand over the answer it is streaming,
// and take it back once done) -> ended (its process is gone: the end is
// recorded with its reason) -> live again once the page is loaded anew and
// has taken the end's record, or given up for good when the page ended
// GIVE_UP_ENDS times within GIVE_UP_WINDOW: reloading it again would only
// loop. The held answer outlives the end, so the page loaded next finds it;
// the page lets it go once the answer is stored.
//
// Touched only on the window thread; free of GTK so it can be tested alone.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

enum class PageEndReason { Crashed, ExceededMemory, Ended };
enum class PageEndAction { Reload, GiveUp };

inline constexpr std::size_t GIVE_UP_ENDS = 3;
inline constexpr std::chrono::seconds GIVE_UP_WINDOW{60};
// An answer is at most 100,000 characters with its trace of a few passages:
// far less than this. Anything larger is not the page's answer.
inline constexpr std::size_t HELD_ANSWER_LIMIT = 8 * 1024 * 1024;

class PageEnds {
public:
    using Clock = std::chrono::steady_clock;

    // Records an end of the page's process; answers whether to load the page again.
    PageEndAction ended(PageEndReason reason, Clock::time_point now) {
        m_last_reason = reason;
        while (!m_ends.empty() && now - m_ends.front() >= GIVE_UP_WINDOW) m_ends.pop_front();
        m_ends.push_back(now);
        return m_ends.size() >= GIVE_UP_ENDS ? PageEndAction::GiveUp : PageEndAction::Reload;
    }

    // The page hands over the answer it is streaming, its own JSON text kept
    // as it is; false when too large for an answer.
    bool hold(std::string text) {
        if (text.size() > HELD_ANSWER_LIMIT) return false;
        m_held = std::move(text);
        return true;
    }
    // The page has stored the answer it handed over.
    void drop() { m_held.reset(); }

    // What a newly loaded page is told: {"reason": the last end's reason, or
    // null when the page has not ended since the last page asked; "answer":
    // the held answer's text, or null}. The reason is told once; the answer
    // stays until the page lets it go, so an end before it is stored loses
    // nothing.
    std::string take() {
        nlohmann::ordered_json told = nlohmann::ordered_json::object();
        told["reason"] = m_last_reason ? nlohmann::ordered_json(reason_name(*m_last_reason)) : nullptr;
        told["answer"] = m_held ? nlohmann::ordered_json(*m_held) : nullptr;
        m_last_reason.reset();
        return told.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    static const char* reason_name(PageEndReason reason) {
        switch (reason) {
        case PageEndReason::Crashed: return "crashed";
        case PageEndReason::ExceededMemory: return "memory";
        case PageEndReason::Ended: return "ended";
        }
        return "ended";
    }

private:
    std::deque<Clock::time_point> m_ends;
    std::optional<PageEndReason> m_last_reason;
    std::optional<std::string> m_held;
};

}  // namespace shell
