#pragma once
// The application's command surface: the dispatcher of the twelve
// application commands, the run-event hook and the system diagnostics.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "util/result.hpp"

// Answers one call exactly once, from any thread: compact JSON text on
// success, the failure text otherwise.
using Responder = std::function<void(Result<std::string>)>;

// The arguments of one call: a JSON value, or a raw byte payload that no
// application command accepts.
struct CallArgs {
    nlohmann::json value;
    bool bytes_payload = false;
};

// Runs the named application command. Answers false, without responding,
// when the name is none of the twelve; the bridge then refuses the call.
// Must be called on the window thread.
bool dispatch_app_command(AppHandle& app, std::string_view name, CallArgs args, Responder respond);

enum class RunEvent { Ready, ExitRequested, Exit, Other };

// Reacts to the exit event only: stops the managed model server.
void handle_run_event(AppHandle& app, RunEvent event);

struct SystemDiagnostics {
    std::uint64_t total_memory = 0;
    std::uint64_t available_memory = 0;
    std::optional<std::string> cpu_model;
    std::uint32_t cpu_count = 0;
};

SystemDiagnostics get_system_diagnostics();
std::string to_json(const SystemDiagnostics& diagnostics);

// Exposed for tests: the facts from the texts of /proc/meminfo and /proc/cpuinfo.
SystemDiagnostics diagnostics_from(std::string_view meminfo, std::optional<std::string_view> cpuinfo,
                                   std::uint32_t cpu_count);
