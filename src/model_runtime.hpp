#pragma once
// The managed llama-server.
//
// Lifecycle, as `ManagedRuntime` tells it:
//   stopped          is_starting false, no child      status "stopped"
//   starting         is_starting true,  no child      status "starting"
//   process started  is_starting false, child held    status "process_started"
// A start moves stopped -> starting -> (process started | stopped); the
// output monitor of a child, or a stop, moves process started -> stopped.
// Invariants: `alias` is set exactly when `child` is held; `is_starting` is
// never true while a child is held; only the monitor sets `last_error`.
// The mutex guards the four fields only: it is never held across hashing,
// the port probe, a spawn, a kill, an HTTP request or a sleep.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "util/result.hpp"

namespace platform {
class ChildProcess;
}

struct ManagedRuntime {
    std::mutex mutex;
    std::optional<std::string> alias;
    std::optional<std::string> last_error;
    // The running server: shared with the child-process facility's threads.
    // Dropping it closes the child's standard input but does not end it.
    std::shared_ptr<platform::ChildProcess> child;
    bool is_starting = false;
};

inline constexpr const char* RUNTIME_ENDPOINT = "http://127.0.0.1:18080";
inline constexpr std::uint16_t RUNTIME_PORT = 18080;
inline constexpr std::chrono::seconds READY_TIMEOUT{180};
inline constexpr std::chrono::milliseconds READY_POLL_INTERVAL{800};
inline constexpr std::size_t LOG_TAIL_LINES = 4;
inline constexpr std::size_t LOG_LINE_CHARS = 200;

// Commands. Each answers compact JSON text or the failure text.
Result<std::string> start_managed_runtime(AppHandle& app);       // task thread
Result<std::string> wait_managed_runtime_ready(AppHandle& app);  // task thread
Result<std::string> stop_managed_runtime(AppHandle& app);        // window thread
std::string get_managed_runtime_status(AppHandle& app);          // window thread; never fails

// Clears the state and kills the held server without waiting for its end.
Status stop_runtime_process(AppHandle& app);

// `RuntimeStatus` as compact JSON; takes the mutex once, never waits.
std::string runtime_status_snapshot(ManagedRuntime& state);

// True while the held child has this process id and the held alias equals `alias`.
bool is_current_runtime(ManagedRuntime& state, std::uint32_t pid, std::string_view alias);

// The last lines of a child's output, kept for its termination message.
class RuntimeOutputTail {
public:
    // One chunk of standard output or error: decoded lossily, split at line
    // feeds, each line trimmed, blank lines skipped, each cut to its first
    // LOG_LINE_CHARS code points.
    void add_output(std::string_view bytes);
    // A failure report of the child-process facility, cut but not trimmed.
    void add_error(std::string_view text);
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    void push(std::string line);
    std::vector<std::string> m_lines;
};

// "code=Some(1), signal=None" and the like.
std::string termination_cause(std::optional<std::int32_t> code, std::optional<std::int32_t> signal);
// "llama-server terminato: {cause}. Log: {a | b}", or without the log part.
std::string termination_message(std::string_view cause, const std::vector<std::string>& tail);

// The trimmed `data[0].id` of a /v1/models body, when it is a non-blank string.
std::optional<std::string> model_id_from_models_body(std::string_view body);
// "503 Service Unavailable"; "<unknown status code>" stands for the phrase
// of a code without a standard one.
std::string http_status_text(long code);
