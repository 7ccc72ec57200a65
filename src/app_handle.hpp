#pragma once
// The handle that every application command gets: the managed state, the
// application folders, the two thread pools and the event broadcast. The
// desktop shell fills it for the app; vantor-harness fills it for tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.hpp"
#include "platform/thread_pool.hpp"
#include "util/result.hpp"

struct ManagedRuntime;
class FileScope;

// Values that only tests change; the product always runs with the defaults.
struct TestSeams {
    std::optional<std::string> catalog_url;     // a test catalog entry's download address
    std::optional<std::string> catalog_sha256;  // and its digest
    std::optional<std::string> ca_file;         // extra CA bundle for HTTPS
    std::optional<std::chrono::milliseconds> ready_timeout;
    std::optional<std::uint64_t> min_free_bytes;  // free space a download needs
    std::optional<std::filesystem::path> companion;  // model server run instead of the one beside the executable
    std::optional<std::chrono::milliseconds> save_limit;  // how long the exit waits for saves under way
};

struct AppHandle {
    ThreadPool* tasks = nullptr;     // asynchronous commands
    ThreadPool* blocking = nullptr;  // blocking file work awaited by a task
    ManagedRuntime* runtime = nullptr;
    FileScope* file_scope = nullptr;
    // Broadcasts a named event with a JSON payload to every window.
    std::function<Status(std::string_view event, const std::string& payload_json)> emit;
    TestSeams seams;

    // "<local data>/app.pexa.local": resolved afresh at every use; creates nothing.
    Result<std::filesystem::path> local_data_dir() const {
        auto base = platform::user_data_dir();
        if (!base) return base;
        return *base / platform::APP_IDENTIFIER;
    }
    // "<roaming data>/app.pexa.local".
    Result<std::filesystem::path> roaming_data_dir() const {
        auto base = platform::user_config_dir();
        if (!base) return base;
        return *base / platform::APP_IDENTIFIER;
    }
};

// Runs one blocking job on the blocking pool and waits for it on the calling
// task thread. A job that throws does not complete: its failure is the
// runtime's own English text.
template <class T>
Result<T> run_blocking_job(AppHandle& app, std::function<Result<T>()> job) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    app.blocking->post([promise, job = std::move(job)]() mutable {
        try {
            promise->set_value(job());
        } catch (...) {
            promise->set_value(std::unexpected<std::string>("task panicked"));
        }
    });
    return future.get();
}
