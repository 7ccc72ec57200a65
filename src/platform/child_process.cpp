#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/close_signals.hpp"
#include "platform/folders.hpp"

namespace platform {

struct ChildProcess::Shared {
    int pidfd = -1;
    ~Shared() {
        if (pidfd >= 0) ::close(pidfd);
    }
};

namespace {

std::string errno_text(int error) { return std::strerror(error); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A close-on-exec pipe whose two ends are above the standard streams, so the
// child's dup2 onto 0, 1 and 2 never overwrites one of its own pipe ends.
Status make_pipe(int ends[2]) {
    int raw[2];
    if (::pipe2(raw, O_CLOEXEC) != 0) return fail(errno_text(errno));
    for (int i = 0; i < 2; ++i) {
        ends[i] = raw[i];
        if (raw[i] > 2) continue;
        int high = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
        int saved = errno;
        ::close(raw[i]);
        ends[i] = high;
        if (high < 0) {
            if (i == 1) close_fd(ends[0]);
            if (i == 0) ::close(raw[1]);
            return fail(errno_text(saved));
        }
    }
    return {};
}

struct SpawnRequest {
    std::string program;
    std::vector<std::string> args;
};

struct Spawned {
    pid_t pid = -1;
    int pidfd = -1;
    int stdin_write = -1;
    int stdout_read = -1;
    int stderr_read = -1;
};

// Everything between fork and exec runs in the child of a multi-threaded
// process: only async-signal-safe calls, no allocation.
[[noreturn]] void exec_child(pid_t parent, const char* program, char* const* argv, int stdin_read,
                             int stdout_write, int stderr_write, int report_fd) {
    // Neither a signal mask nor ignored signals of the program should reach
    // the companion, but for the close signals: a Ctrl+C or a hang-up that
    // reaches the whole process group must not end it under the app, which
    // ends it at its own exit, and one the app was started with ignored
    // (nohup) stays ignored (see close_signals.hpp).
    sigset_t blocked = close_signals_of_children();
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current {};
        bool close_signal = sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
        if (close_signal && sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        signal(sig, SIG_DFL);
    }
    // Die with the spawner thread; if the program is already gone, stop here.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);

    if (dup2(stdin_read, 0) < 0 || dup2(stdout_write, 1) < 0 || dup2(stderr_write, 2) < 0) {
        int error = errno;
        (void)!write(report_fd, &error, sizeof error);
        _exit(127);
    }
    // Close every inherited descriptor but the report pipe, which is
    // close-on-exec and tells the parent whether exec worked.
    auto close_span = [](unsigned first, unsigned last) {
        if (first > last) return;
        if (syscall(SYS_close_range, first, last, 0) == 0) return;
        long limit = sysconf(_SC_OPEN_MAX);
        if (limit < 0 || limit > 1048576) limit = 1048576;
        for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd) close(static_cast<int>(fd));
    };
    close_span(3, static_cast<unsigned>(report_fd) - 1);
    close_span(static_cast<unsigned>(report_fd) + 1, ~0U);

    execv(program, argv);
    int error = errno;
    (void)!write(report_fd, &error, sizeof error);
    _exit(127);
}

// Runs on the spawner thread.
Result<Spawned> fork_exec(const SpawnRequest& request) {
    std::vector<char*> argv;
    argv.reserve(request.args.size() + 1);
    for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    auto close_all = [&] {
        for (int* pair : {in, out, err, report}) {
            close_fd(pair[0]);
            close_fd(pair[1]);
        }
    };
    for (int* pair : {in, out, err, report}) {
        if (auto made = make_pipe(pair); !made) {
            close_all();
            return fail(made.error());
        }
    }

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        close_all();
        return fail(errno_text(error));
    }
    if (pid == 0) exec_child(parent, request.program.c_str(), argv.data(), in[0], out[1], err[1], report[1]);

    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(report[1]);

    // The report pipe closes at a successful exec, or carries the errno of
    // the failed step.
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    close_fd(report[0]);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_all();
        return fail(errno_text(child_error));
    }

    // The child is not reaped before the exit waiter runs, so this
    // descriptor names exactly this process.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_all();
        return fail(errno_text(error));
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);

    Spawned spawned;
    spawned.pid = pid;
    spawned.pidfd = pidfd;
    spawned.stdin_write = in[1];
    spawned.stdout_read = out[0];
    spawned.stderr_read = err[0];
    return spawned;
}

// The one spawner thread. Created at the first spawn and never ended, so the
// parent-death signal of its children fires only when the process ends. Its
// queue is never destroyed either: no static destructor may race it.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    Result<Spawned> spawn(SpawnRequest request) {
        auto job = std::make_shared<std::packaged_task<Result<Spawned>()>>(
            [request = std::move(request)] { return fork_exec(request); });
        auto result = job->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back([job] { (*job)(); });
        }
        m_wake.notify_one();
        return result.get();
    }

private:
    Spawner() {
        std::thread([this] { work(); }).detach();
    }

    void work() {
        pthread_setname_np(pthread_self(), "vantor-spawner");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_queue.empty(); });
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
};

constexpr std::size_t READ_CHUNK = 65536;
// A line longer than this is delivered in pieces, so a child that never
// writes a line feed cannot grow the buffer without bound.
constexpr std::size_t MAX_LINE_PIECE = 65536;

void read_lines(int fd, ChildEvent::Kind kind, const ChildEventSink& sink) {
    std::string pending;
    std::string buffer(READ_CHUNK, '\0');
    auto deliver = [&](std::string piece) {
        ChildEvent event;
        event.kind = kind;
        event.data = std::move(piece);
        sink(std::move(event));
    };
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ChildEvent event;
            event.kind = ChildEvent::Kind::Error;
            event.data = errno_text(errno);
            sink(std::move(event));
            break;
        }
        if (got == 0) break;
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (;;) {
            auto feed = pending.find('\n', start);
            if (feed == std::string::npos) break;
            deliver(pending.substr(start, feed + 1 - start));
            start = feed + 1;
        }
        pending.erase(0, start);
        while (pending.size() > MAX_LINE_PIECE) {
            deliver(pending.substr(0, MAX_LINE_PIECE));
            pending.erase(0, MAX_LINE_PIECE);
        }
    }
    if (!pending.empty()) deliver(std::move(pending));
    ::close(fd);
}

// The two output readers of one child. Shared between the spawning code and
// the exit waiter, so that a waiter that cannot be started never destroys a
// running reader (which would end the program).
struct ReaderThreads {
    std::thread out;
    std::thread err;
};

// The exit waiter: reaps the child, waits for both readers, then reports
// the end and closes the event stream.
void watch_exit(pid_t pid, std::shared_ptr<ChildProcess::Shared> shared, std::shared_ptr<ChildEventSink> sink,
                std::shared_ptr<ReaderThreads> readers) {
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    int wait_error = reaped < 0 ? errno : 0;
    readers->out.join();
    readers->err.join();
    if (wait_error != 0) {
        ChildEvent error;
        error.kind = ChildEvent::Kind::Error;
        error.data = errno_text(wait_error);
        (*sink)(std::move(error));
    } else {
        ChildEvent end;
        end.kind = ChildEvent::Kind::Terminated;
        if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
        (*sink)(std::move(end));
    }
    ChildEvent closed;
    closed.kind = ChildEvent::Kind::Closed;
    (*sink)(std::move(closed));
    // The process descriptor stays open until the last holder lets go.
    shared.reset();
}

}  // namespace

ChildProcess::ChildProcess(std::uint32_t pid, std::shared_ptr<Shared> shared, int stdin_fd)
    : m_pid(pid), m_shared(std::move(shared)), m_stdin_fd(stdin_fd) {}

ChildProcess::~ChildProcess() {
    if (m_stdin_fd >= 0) ::close(m_stdin_fd);
}

Status ChildProcess::kill() {
    if (::syscall(SYS_pidfd_send_signal, m_shared->pidfd, SIGKILL, nullptr, 0) == 0) return {};
    // The process has already ended (and maybe been reaped): nothing to kill.
    if (errno == ESRCH) return {};
    return fail(errno_text(errno));
}

Result<std::shared_ptr<ChildProcess>> spawn_child(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, ChildEventSink sink) {
    SpawnRequest request{program.string(), args};
    if (request.args.empty()) request.args.push_back(request.program);
    auto spawned = Spawner::instance().spawn(std::move(request));
    if (!spawned) return fail(spawned.error());

    auto shared = std::make_shared<ChildProcess::Shared>();
    shared->pidfd = spawned->pidfd;
    auto child = std::make_shared<ChildProcess>(static_cast<std::uint32_t>(spawned->pid), shared,
                                                spawned->stdin_write);
    auto shared_sink = std::make_shared<ChildEventSink>(std::move(sink));

    // Without its threads the child could never be watched: a failure to
    // start one ends the child and joins what was started.
    auto readers = std::make_shared<ReaderThreads>();
    try {
        readers->out = std::thread(
            [fd = spawned->stdout_read, shared_sink] { read_lines(fd, ChildEvent::Kind::Stdout, *shared_sink); });
        spawned->stdout_read = -1;
        readers->err = std::thread(
            [fd = spawned->stderr_read, shared_sink] { read_lines(fd, ChildEvent::Kind::Stderr, *shared_sink); });
        spawned->stderr_read = -1;
        std::thread(watch_exit, spawned->pid, shared, shared_sink, readers).detach();
    } catch (const std::system_error& error) {
        (void)child->kill();
        close_fd(spawned->stdout_read);
        close_fd(spawned->stderr_read);
        if (readers->out.joinable()) readers->out.join();
        if (readers->err.joinable()) readers->err.join();
        int status = 0;
        while (::waitpid(spawned->pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(error.what());
    }
    return child;
}

Result<std::filesystem::path> companion_program(std::string_view name) {
    auto folder = executable_dir();
    if (!folder) return fail(folder.error());
    std::filesystem::path dir = *folder;
    if (dir.filename() == "deps") dir = dir.parent_path();
    return dir / std::string(name);
}

}  // namespace platform
