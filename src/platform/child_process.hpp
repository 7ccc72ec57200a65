#pragma once
// Child processes: a companion program started with pipes on its standard
// streams and watched until it ends.
//
// Every child is forked by one long-lived spawner thread. The child asks the
// kernel for SIGKILL when that thread dies (PR_SET_PDEATHSIG), and since the
// thread lives as long as the process, no child outlives the program, whether
// it exits, crashes or is killed. The child closes every descriptor it
// inherited except its three standard streams, so no lock or socket of the
// program leaks into it.
//
// Per child three threads feed the event sink: a standard-output reader and a
// standard-error reader, each delivering one line at a time, and an exit
// waiter. The waiter reports the termination only after both readers have
// finished, so the termination is always the last event and follows every
// line of output; after it the sink is called once more with `Closed`.
// The sink is called from those threads without any lock of the facility
// held; the two readers may call it at the same time.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace platform {

struct ChildEvent {
    enum class Kind { Stdout, Stderr, Error, Terminated, Closed };
    Kind kind = Kind::Closed;
    // Stdout/Stderr: one line with its line feed, or the last piece without
    // one; a very long line arrives in several pieces. Error: the text.
    std::string data;
    // Terminated: the exit code, or the signal that ended the child.
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
};

using ChildEventSink = std::function<void(ChildEvent)>;

// What the owner holds of a running child. Dropping it closes the write end
// of the child's standard input but does not end the process.
class ChildProcess {
public:
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const { return m_pid; }

    // Sends SIGKILL through the process descriptor, so a process id that the
    // system has already reused is never hit; does not wait for the end.
    // A child that has already ended counts as killed.
    [[nodiscard]] Status kill();

    struct Shared;
    ChildProcess(std::uint32_t pid, std::shared_ptr<Shared> shared, int stdin_fd);

private:
    std::uint32_t m_pid;
    std::shared_ptr<Shared> m_shared;
    int m_stdin_fd;
};

// Starts `program` with `args` (argv[0] is the program path) in the
// program's own working folder and environment, standard input, output and
// error as pipes. Fails with the system's text when the program cannot be
// executed.
[[nodiscard]] Result<std::shared_ptr<ChildProcess>> spawn_child(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args,
                                                                ChildEventSink sink);

// The companion program `name` beside the executable. A program that runs
// from a "deps" folder (as test executables do) looks in its parent.
[[nodiscard]] Result<std::filesystem::path> companion_program(std::string_view name);

}  // namespace platform
