#pragma once
// The memory side of the DOCX import bench: several imports at once through
// the import command, each scenario in a child process of its own whose
// peak resident memory is measured from the moment the imports start.
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "context/file_scope.hpp"
#include "lib.hpp"
#include "model_runtime.hpp"
#include "platform/thread_pool.hpp"

namespace import_memory {

// Resident and peak resident memory of this process, in bytes.
inline std::pair<std::uint64_t, std::uint64_t> resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::uint64_t rss = 0, hwm = 0;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) rss = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        if (line.starts_with("VmHWM:")) hwm = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return {rss, hwm};
}

struct Outcome {
    std::uint64_t baseline = 0;  // resident before the imports
    std::uint64_t peak = 0;      // peak resident during them
    int succeeded = 0;
    std::string first_failure;
};

// Imports every path at once through the command, in a fresh child process
// with the application's pools, and answers what the child measured.
inline Outcome simultaneous_imports(const std::string& data_home, const std::string& folder,
                                    const std::vector<std::string>& paths) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        ThreadPool tasks("bench-task", cpus);
        ThreadPool blocking("bench-blocking", std::max(8u, 2 * cpus));
        ManagedRuntime runtime;
        FileScope scope;
        scope.allow_folder(folder, true);
        AppHandle app;
        app.tasks = &tasks;
        app.blocking = &blocking;
        app.runtime = &runtime;
        app.file_scope = &scope;
        app.emit = [](std::string_view, const std::string&) -> Status { return {}; };
        auto call = [&](std::string_view name, nlohmann::ordered_json args) {
            auto answer = std::make_shared<std::promise<Result<std::string>>>();
            auto future = answer->get_future();
            dispatch_app_command(app, name, CallArgs{std::move(args), false},
                                 [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
            return future;
        };
        if (!call("bind_orlume_source_folder", {{"sourceId", "k-bench"}, {"folderPath", folder}}).get()) ::_exit(3);
        // The peak counts from here: clear_refs "5" resets it to what is resident now.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        Outcome outcome;
        outcome.baseline = resident().first;
        // Each answer is dropped as it arrives, as the bridge hands it to the page.
        std::mutex mutex;
        std::condition_variable done;
        std::size_t answered = 0;
        for (const auto& path : paths) {
            dispatch_app_command(app, "import_docx_for_orlume",
                                 CallArgs{nlohmann::ordered_json{{"path", path}, {"sourceId", "k-bench"}}, false},
                                 [&](Result<std::string> result) {
                                     std::lock_guard lock(mutex);
                                     if (result) ++outcome.succeeded;
                                     else if (outcome.first_failure.empty()) outcome.first_failure = result.error();
                                     result = Result<std::string>();
                                     ++answered;
                                     done.notify_all();
                                 });
        }
        {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return answered == paths.size(); });
        }
        outcome.peak = resident().second;
        std::string line = std::to_string(outcome.baseline) + " " + std::to_string(outcome.peak) + " " +
                           std::to_string(outcome.succeeded) + " " + outcome.first_failure;
        (void)!::write(pipe_fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    Outcome outcome;
    char failure[512] = {0};
    unsigned long long baseline = 0, peak = 0;
    std::sscanf(text.c_str(), "%llu %llu %d %511[^\n]", &baseline, &peak, &outcome.succeeded, failure);
    outcome.baseline = baseline;
    outcome.peak = peak;
    outcome.first_failure = failure;
    return outcome;
}

}  // namespace import_memory
