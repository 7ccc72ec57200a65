#include "platform/close_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/single_instance.hpp"

namespace platform {
namespace {

constexpr int CLOSE_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The signals watched: those not ignored when the process started; and the
// signals blocked: all three. Written once, before any thread of the app
// exists.
sigset_t g_watched;
sigset_t g_blocked;

// Read where a signal is heard, which may be inside a handler: lock-free
// atomics only.
std::atomic<int> g_write_end{-1};
std::atomic<pid_t> g_owner{0};
// Set once the window exists and its loop runs.
std::atomic<bool> g_loop_takes{false};
// When the first signal came (monotonic nanoseconds); 0 while none has.
std::atomic<std::int64_t> g_first_ns{0};

static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return ns > 0 ? ns : 1;
}

// The signal's default action, here and now: the process ends by it. The
// claim on the data folder goes first, so that no thread the kernel still
// holds keeps the next launch out.
void end_by(int signo) {
    let_go_of_claim();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signo, &plain, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo);
    _exit(128 + signo);
}

// One signal, from the waiting thread or from a handler. Only
// async-signal-safe calls: getpid, clock_gettime, write, close, sigaction,
// pthread_sigmask, raise.
void heard(int signo) {
    // A child between its fork and its exec takes the default action.
    if (::getpid() != g_owner.load()) end_by(signo);
    // No loop would read the pipe yet, and nothing the close waits for can
    // be under way before the window exists.
    if (!g_loop_takes.load()) end_by(signo);
    std::int64_t now = monotonic_ns();
    std::int64_t first = 0;
    if (g_first_ns.compare_exchange_strong(first, now)) {
        char byte = static_cast<char>(signo);
        [[maybe_unused]] ssize_t written = ::write(g_write_end.load(), &byte, 1);
        return;
    }
    if (now - first >= std::chrono::nanoseconds(SAME_REQUEST).count()) end_by(signo);
}

// Threads that libraries made before the signals were blocked (the script
// engine starts one as it loads) take a signal with this handler.
void on_signal(int signo) {
    int saved = errno;
    heard(signo);
    errno = saved;
}

void wait_for_signals() {
    for (;;) {
        siginfo_t info{};
        int signo = ::sigwaitinfo(&g_watched, &info);
        if (signo > 0) heard(signo);
        else if (errno != EINTR) return;
    }
}

}  // namespace

IoResult<File> watch_close_signals() {
    sigemptyset(&g_watched);
    sigemptyset(&g_blocked);
    for (int signo : CLOSE_SIGNALS) {
        struct sigaction before {};
        if (::sigaction(signo, nullptr, &before) != 0) return std::unexpected(io_error(errno));
        // A blocked signal is kept pending even when ignored, so an ignored
        // one is not watched at all: "nohup" asks that closing the terminal
        // leave the app running. It is blocked all the same, for the
        // children whose spawner sets it back to its default action.
        if (before.sa_handler != SIG_IGN) sigaddset(&g_watched, signo);
        sigaddset(&g_blocked, signo);
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(io_error(errno));
    File read_end(ends[0], {});
    g_write_end.store(ends[1]);
    g_owner.store(::getpid());
    if (int error = ::pthread_sigmask(SIG_BLOCK, &g_blocked, nullptr); error != 0) {
        ::close(ends[1]);
        return std::unexpected(io_error(error));
    }
    try {
        std::thread waiter(wait_for_signals);
        ::pthread_setname_np(waiter.native_handle(), "vantor-signals");
        waiter.detach();
    } catch (const std::system_error& error) {
        ::pthread_sigmask(SIG_UNBLOCK, &g_blocked, nullptr);
        ::close(ends[1]);
        return std::unexpected(io_error(error.code().value()));
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    // One at a time: a second signal waits for the first one's handler.
    action.sa_mask = g_watched;
    action.sa_flags = SA_RESTART;
    for (int signo : CLOSE_SIGNALS) {
        if (sigismember(&g_watched, signo) && ::sigaction(signo, &action, nullptr) != 0)
            return std::unexpected(io_error(errno));
    }
    return read_end;
}

void let_loop_take_close_signals() { g_loop_takes.store(true); }

sigset_t close_signals_of_children() { return g_watched; }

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
