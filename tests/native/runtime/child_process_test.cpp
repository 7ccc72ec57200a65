/*
 * Runs real programs through platform::spawn_child and checks what comes back: output events, the
 * recorded end, the descriptors the child holds and the error when it cannot start. A Collector
 * supplies the callback; other threads append events through it while the test thread blocks in
 * wait_closed until the Closed event arrives, then inspects the list under the same mutex. The
 * tests rely on the order output, Terminated, Closed, so the end is looked up as the last event
 * but one.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>
#include <set>

namespace {

using platform::ChildEvent;
using Kind = ChildEvent::Kind;

// Gathers the events of one child as the facility's threads deliver them.
struct Collector {
    // Guards events and closed. joined and wait_closed lock it themselves and it is not recursive,
    // so a test must call them before it takes the lock to read events directly.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ChildEvent> events;
    bool closed = false;

    // The callback holds a bare pointer to this collector, so the collector must outlive the last
    // delivery. Declared before the child handle, it is destroyed after it.
    platform::ChildEventSink sink() {
        return [this](ChildEvent event) {
            std::lock_guard lock(mutex);
            // Flag and event change under one lock, so a waiter that sees closed also finds the
            // Closed event in the list. The kind is read before the event is moved away.
            if (event.kind == Kind::Closed) closed = true;
            events.push_back(std::move(event));
            changed.notify_all();
        };
    }
    // A safety limit only: a busy machine may take its time to run the child.
    bool wait_closed(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping too, so a Closed that came before this call is
        // not missed. False means the limit ran out.
        return changed.wait_for(lock, limit, [this] { return closed; });
    }
    // Glues the pieces of one stream together in order of arrival, which hides where they were cut
    // and how the two streams were interleaved.
    std::string joined(Kind kind) {
        std::lock_guard lock(mutex);
        std::string text;
        for (const auto& event : events)
            if (event.kind == kind) text += event.data;
        return text;
    }
};

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(ChildProcess, DeliversEveryLineBeforeTheEnd) {
    struct Case {
        const char* name;
        std::string script;
        std::string out;
        std::string err;
        std::optional<int> code;
    };
    std::string many;
    // "riga 0" to "riga 1999" with their line feeds make 18890 bytes, which the shell writes just
    // before it exits.
    for (int i = 0; i < 2000; ++i) many += "riga " + std::to_string(i) + "\n";
    const Case cases[] = {
        {"both streams and an exit code", "echo uno; echo due >&2; printf 'senza fine'; exit 3", "uno\nsenza fine",
         "due\n", 3},
        {"a burst right before exiting", "i=0; while [ $i -lt 2000 ]; do echo riga $i; i=$((i+1)); done", many, "", 0},
        {"no output at all", "exit 0", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector;
        auto child = platform::spawn_child("/bin/sh", shell(c.script), collector.sink());
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(collector.wait_closed());
        EXPECT_EQ(collector.joined(Kind::Stdout), c.out);
        EXPECT_EQ(collector.joined(Kind::Stderr), c.err);
        // The end comes after every line, then the stream closes.
        std::lock_guard lock(collector.mutex);
        // The case without output may bring just Terminated and Closed. With fewer than two
        // events, size() - 2 would wrap around to a huge index.
        ASSERT_GE(collector.events.size(), 2u);
        const auto& end = collector.events[collector.events.size() - 2];
        EXPECT_EQ(end.kind, Kind::Terminated);
        EXPECT_EQ(end.code, c.code);
        EXPECT_FALSE(end.signal);
        EXPECT_EQ(collector.events.back().kind, Kind::Closed);
    }
}

TEST(ChildProcess, LinesArriveOneAtATimeAndLongOnesInPieces) {
    Collector collector;
    auto child = platform::spawn_child(
        "/bin/sh", shell("printf 'a\\nb\\n'; head -c 200000 /dev/zero | tr '\\0' x"), collector.sink());
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(collector.wait_closed());
    std::lock_guard lock(collector.mutex);
    std::vector<std::string> out;
    for (const auto& event : collector.events)
        if (event.kind == Kind::Stdout) out.push_back(event.data);
    // Two short lines, then 200000 bytes without a line feed. At 65536 bytes a piece those need at
    // least four events, so five is a loose bound that also makes out[0] and out[1] valid.
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], "a\n");
    EXPECT_EQ(out[1], "b\n");
    std::size_t total = 0;
    // Where the long line is cut depends on how the reads fall, so the pieces are checked for
    // their upper size and their sum, not for exact lengths.
    for (std::size_t i = 2; i < out.size(); ++i) {
        EXPECT_LE(out[i].size(), 65536u);
        total += out[i].size();
    }
    EXPECT_EQ(total, 200000u);
}

TEST(ChildProcess, KillEndsTheChildAndAgainAfterItsEnd) {
    Collector collector;
    // The sleep is shorter than the 60 seconds of wait_closed, so a kill without effect would show
    // up as exit code 0 in the checks below, not as a timeout.
    auto child = platform::spawn_child("/bin/sleep", {"/bin/sleep", "30"}, collector.sink());
    ASSERT_TRUE(child) << child.error();
    EXPECT_GT((*child)->pid(), 0u);
    ASSERT_TRUE((*child)->kill());
    ASSERT_TRUE(collector.wait_closed());
    {
        std::lock_guard lock(collector.mutex);
        const auto& end = collector.events[collector.events.size() - 2];
        EXPECT_EQ(end.kind, Kind::Terminated);
        EXPECT_EQ(end.signal, std::optional<int>(9));
        EXPECT_FALSE(end.code);
    }
    // The process is reaped by now; the kill must not reach anything else.
    EXPECT_TRUE((*child)->kill());
}

TEST(ChildProcess, InheritsOnlyItsStandardStreams) {
    // A descriptor the program left inheritable, as a library might.
    int leaked = ::open("/dev/null", O_RDONLY);
    // Opened without O_CLOEXEC, it would survive an exec. It stays open until spawn_child has
    // returned, so it is there to be inherited.
    ASSERT_GE(leaked, 0);
    Collector collector;
    auto child = platform::spawn_child("/bin/sleep", {"/bin/sleep", "30"}, collector.sink());
    ::close(leaked);
    ASSERT_TRUE(child) << child.error();
    std::set<std::string> fds;
    auto process = std::filesystem::path("/proc") / std::to_string((*child)->pid());
    auto folder = process / "fd";
    // The program itself opens files while it starts (its locale, for one)
    // and closes them again, so a listing may catch one of those; an
    // inherited descriptor would stay. Look until only the standard streams
    // are left, or long enough that a stray one is surely inherited.
    const std::set<std::string> standard{"0", "1", "2"};
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
        // Each round starts from an empty set, so the final comparison judges the last listing
        // alone.
        fds.clear();
        // With an error code, a folder that cannot be opened gives an empty listing instead of an
        // exception, and the loop tries again.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            fds.insert(entry.path().filename().string());
        if (fds == standard) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(fds, standard);
    ASSERT_TRUE((*child)->kill());
    EXPECT_TRUE(collector.wait_closed());
}

TEST(ChildProcess, AProgramThatCannotRunIsRefused) {
    struct Case {
        const char* name;
        std::filesystem::path program;
        std::string text;
    };
    auto plain = std::filesystem::temp_directory_path() / ("vantor-not-a-program-" + std::to_string(::getpid()));
    { std::ofstream(plain) << "#!/bin/sh\n"; }
    // The stream creates the file without execute permission, so its valid "#!" line does not
    // help: exec refuses it.
    const Case cases[] = {
        {"missing", "/nonexistent/llama-server", "No such file or directory"},
        {"not executable", plain, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector;
        auto child = platform::spawn_child(c.program, {c.program.string()}, collector.sink());
        // The failed exec is reported by spawn_child itself, as the system's error text, so there
        // is no event to wait for.
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), c.text);
    }
    std::filesystem::remove(plain);
}

TEST(ChildProcess, CompanionSitsBesideTheExecutable) {
    auto program = platform::companion_program("llama-server");
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(*program, std::filesystem::path(VANTOR_BINARY_DIR) / "llama-server");
}

}  // namespace
