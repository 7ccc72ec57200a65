#include "platform/close_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

constexpr int CLOSE_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Read by the handler, so lock-free atomics only.
std::atomic<int> g_write_end{-1};
std::atomic<pid_t> g_owner{0};
// When the first signal came (monotonic nanoseconds); 0 while none has.
std::atomic<std::int64_t> g_first_ns{0};

static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return ns > 0 ? ns : 1;
}

// The signal's default action, taken as soon as the handler returns (the
// signal is blocked while its own handler runs).
void end_by(int signo) {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signo, &plain, nullptr);
    ::raise(signo);
}

// Only async-signal-safe calls: getpid, clock_gettime, write, sigaction, raise.
void on_close_signal(int signo) {
    int saved = errno;
    if (::getpid() != g_owner.load()) {
        end_by(signo);
        errno = saved;
        return;
    }
    std::int64_t now = monotonic_ns();
    std::int64_t first = 0;
    if (g_first_ns.compare_exchange_strong(first, now)) {
        char byte = static_cast<char>(signo);
        [[maybe_unused]] ssize_t written = ::write(g_write_end.load(), &byte, 1);
    } else if (now - first >= std::chrono::nanoseconds(SAME_REQUEST).count()) {
        end_by(signo);
    }
    errno = saved;
}

}  // namespace

IoResult<File> watch_close_signals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(io_error(errno));
    File read_end(ends[0], {});
    g_write_end.store(ends[1]);
    g_owner.store(::getpid());
    struct sigaction action {};
    action.sa_handler = on_close_signal;
    // One handler at a time: a second signal waits for the first's handler.
    sigemptyset(&action.sa_mask);
    for (int signo : CLOSE_SIGNALS) sigaddset(&action.sa_mask, signo);
    action.sa_flags = SA_RESTART;
    for (int signo : CLOSE_SIGNALS) {
        // A signal ignored by whoever started the app stays ignored: "nohup"
        // asks that closing the terminal leave the app running.
        struct sigaction before {};
        if (::sigaction(signo, nullptr, &before) != 0) return std::unexpected(io_error(errno));
        if (before.sa_handler == SIG_IGN) continue;
        if (::sigaction(signo, &action, nullptr) != 0) return std::unexpected(io_error(errno));
    }
    return read_end;
}

int take_close_signal(const File& read_end) {
    int first = 0;
    char bytes[16];
    for (;;) {
        ssize_t got = ::read(read_end.fd(), bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return first;
        if (first == 0) first = static_cast<unsigned char>(bytes[0]);
    }
}

}  // namespace platform
