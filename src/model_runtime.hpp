#pragma once
// The managed llama-server.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_handle.hpp"
#include "util/result.hpp"

class ChildProcess;

struct ManagedRuntime {
    std::mutex mutex;
    std::optional<std::string> alias;
    std::optional<std::string> last_error;
    std::shared_ptr<ChildProcess> child;
    bool is_starting = false;
};

// Commands. Each answers compact JSON text or the failure text.
Result<std::string> start_managed_runtime(AppHandle& app);       // task thread
Result<std::string> wait_managed_runtime_ready(AppHandle& app);  // task thread
Result<std::string> stop_managed_runtime(AppHandle& app);        // window thread
std::string get_managed_runtime_status(AppHandle& app);          // window thread; never fails

// Clears the state and kills the held server without waiting for its end.
Status stop_runtime_process(AppHandle& app);
