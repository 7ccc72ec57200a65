/*
 * Connects named shell commands to the functions that carry them out, and gathers the system
 * diagnostics one of them returns. dispatch_app_command finds the name in a fixed table and runs
 * the command at once or posts it to app.tasks; in both cases run_command decodes the arguments,
 * calls the body and passes the result to the responder. handle_run_event stops the runtime
 * process on exit. The diagnostics take memory figures and the processor brand from /proc and the
 * processor count from sysconf; parsing is kept apart from reading, so diagnostics_from works on
 * plain text.
 */
#include "lib.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents/document_commands.hpp"
#include "model_manager.hpp"
#include "model_runtime.hpp"
#include "util/text.hpp"

namespace {

using nlohmann::json;

// How the JSON reader names a value of the wrong type.
std::string describe_value(const json& value) {
    // Strings do not reach this switch, since decode_string accepts them first.
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unexpected value";
    }
}

// Reads one argument key as a JSON string, with the shell's English texts.
Result<std::string> decode_string(const CallArgs& args, std::string_view command, std::string_view key) {
    auto refuse = [&](const std::string& reason) {
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
    };
    // Tested first, because with a bytes payload there is no value to look a key up in.
    if (args.bytes_payload)
        return refuse(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command, key));
    const json* value = nullptr;
    // A value that is not an object is reported as a missing key. A key present with null counts
    // as found and fails the type test below instead.
    if (args.value.is_object()) {
        auto found = args.value.find(std::string(key));
        if (found != args.value.end()) value = &*found;
    }
    if (!value) return refuse(fmt::format("command {} missing required key {}", command, key));
    // For the number 5 under modelId the reason reads "invalid type: integer `5`, expected a
    // string".
    if (!value->is_string())
        return refuse(fmt::format("invalid type: {}, expected {}", describe_value(*value), "a string"));
    return value->get<std::string>();
}

// Sync commands run on the thread that calls dispatch_app_command and hold it until they finish;
// Async ones run as posted tasks.
enum class Kind { Sync, Async };

using Body = std::function<Result<std::string>(AppHandle&, const std::vector<std::string>&)>;

// The order of `keys` is the order of the strings the body receives: for {"path", "sourceId"},
// a[0] is the path. Changing one means changing the other.
struct Command {
    std::string_view name;
    Kind kind;
    std::vector<std::string_view> keys;
    Body body;
};

// Built once on first use and not changed afterwards, so a pointer to an entry stays valid for a
// task that runs later.
const std::vector<Command>& command_table() {
    static const std::vector<Command> table = {
        {"get_managed_models", Kind::Async, {}, [](AppHandle& app, auto&) { return get_managed_models(app); }},
        {"install_managed_model", Kind::Async, {"modelId"},
         [](AppHandle& app, auto& a) { return install_managed_model(app, a[0]); }},
        {"cancel_managed_model", Kind::Sync, {"modelId"},
         [](AppHandle&, auto& a) { return cancel_managed_model(a[0]); }},
        {"start_managed_runtime", Kind::Async, {}, [](AppHandle& app, auto&) { return start_managed_runtime(app); }},
        {"wait_managed_runtime_ready", Kind::Async, {},
         [](AppHandle& app, auto&) { return wait_managed_runtime_ready(app); }},
        {"stop_managed_runtime", Kind::Sync, {}, [](AppHandle& app, auto&) { return stop_managed_runtime(app); }},
        {"get_managed_runtime_status", Kind::Sync, {},
         [](AppHandle& app, auto&) -> Result<std::string> { return get_managed_runtime_status(app); }},
        // Reads /proc, so it runs on a worker: the window thread never waits
        // on the file system for it.
        {"get_system_diagnostics", Kind::Async, {},
         [](AppHandle&, auto&) -> Result<std::string> { return to_json(get_system_diagnostics()); }},
        {"import_docx_for_orlume", Kind::Async, {"path", "sourceId"},
         [](AppHandle& app, auto& a) { return import_docx_for_orlume(app, a[0], a[1]); }},
        {"bind_orlume_source_folder", Kind::Async, {"sourceId", "folderPath"},
         [](AppHandle& app, auto& a) { return bind_orlume_source_folder(app, a[0], a[1]); }},
        {"list_registered_docx_for_orlume", Kind::Async, {"sourceId", "folderPath"},
         [](AppHandle& app, auto& a) { return list_registered_docx_for_orlume(app, a[0], a[1]); }},
        {"recover_registered_docx_for_orlume", Kind::Async, {"sourceId", "folderPath"},
         [](AppHandle& app, auto& a) { return recover_registered_docx_for_orlume(app, a[0], a[1]); }},
    };
    return table;
}

// Decodes the keys in table order and runs the body; the first failure wins.
Result<std::string> run_command(AppHandle& app, const Command& command, const CallArgs& args) {
    std::vector<std::string> values;
    values.reserve(command.keys.size());
    for (auto key : command.keys) {
        auto value = decode_string(args, command.name, key);
        // Returning here is what lets the bodies index a[0] and a[1] without a check: a body runs
        // only with one string per key.
        if (!value) return fail(value.error());
        values.push_back(std::move(*value));
    }
    // Nothing thrown below this point may cross the command boundary.
    try {
        // Failures that the body returns pass through unchanged; the handlers below deal only with
        // exceptions.
        return command.body(app, values);
    } catch (const std::exception& error) {
        return fail(fmt::format("Errore interno: {}", error.what()));
    } catch (...) {
        return fail("Errore interno");
    }
}

}  // namespace

// Returns false for an unknown name, and `respond` is then not called. True means the command was
// run or posted, not that it succeeded; its outcome goes to `respond`.
bool dispatch_app_command(AppHandle& app, std::string_view name, CallArgs args, Responder respond) {
    const Command* command = nullptr;
    for (const auto& entry : command_table())
        if (entry.name == name) command = &entry;
    if (!command) return false;

    if (command->kind == Kind::Sync) {
        // The answer is delivered before dispatch_app_command returns.
        respond(run_command(app, *command, args));
        return true;
    }
    // The handle outlives every task: the shell and the harness keep it
    // until the process ends.
    app.tasks->post([&app, command, args = std::move(args), respond = std::move(respond)]() mutable {
        // The task owns `args` and `respond`, which were moved into it because the call that
        // brought them has usually returned by now. `command` points into the static table.
        respond(run_command(app, *command, args));
    });
    return true;
}

void handle_run_event(AppHandle& app, RunEvent event) {
    // Other events leave the runtime process alone.
    if (event != RunEvent::Exit) return;
    auto stopped = stop_runtime_process(app);
    // The failure is only printed, as this function has no result through which to return it.
    if (!stopped) {
        std::string line = fmt::format("Errore arresto llama-server: {}\n", stopped.error());
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
}

// ---------------------------------------------------------------------------
// System diagnostics

namespace {

// One "Key:   12345 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_value(std::string_view meminfo, std::string_view key) {
    std::size_t at = 0;
    while (at < meminfo.size()) {
        auto end = meminfo.find('\n', at);
        if (end == std::string_view::npos) end = meminfo.size();
        auto line = meminfo.substr(at, end - at);
        at = end + 1;
        // The colon must follow the key directly, so a longer name that begins with the same
        // letters does not match.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        std::istringstream stream{std::string(line.substr(key.size() + 1))};
        std::uint64_t number = 0;
        std::string unit;
        // A matching line without a number ends the search; later lines are not tried.
        if (!(stream >> number)) return std::nullopt;
        stream >> unit;
        // "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216 bytes. A number without this unit is
        // returned as it stands.
        if (unit == "kB") return number * 1024;
        return number;
    }
    return std::nullopt;
}

std::optional<std::string> first_model_name(std::string_view cpuinfo) {
    std::size_t at = 0;
    while (at < cpuinfo.size()) {
        auto end = cpuinfo.find('\n', at);
        if (end == std::string_view::npos) end = cpuinfo.size();
        auto line = cpuinfo.substr(at, end - at);
        at = end + 1;
        // The kernel puts a tab between the name and the colon, so the colon is searched for
        // separately instead of being expected right after the key.
        if (!line.starts_with("model name")) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto brand = trim_unicode_space(line.substr(colon + 1));
        // A blank brand counts as unknown, and the following processors are not consulted.
        if (brand.empty()) return std::nullopt;
        return std::string(brand);
    }
    return std::nullopt;
}

std::optional<std::string> read_small_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    // Copies until the stream ends instead of asking for the size first, since files under /proc
    // report a size of zero.
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// Touches no file, so any text can be passed in. Without `cpuinfo` the model keeps its default,
// and get_system_diagnostics fills it in afterwards.
SystemDiagnostics diagnostics_from(std::string_view meminfo, std::optional<std::string_view> cpuinfo,
                                   std::uint32_t cpu_count) {
    SystemDiagnostics result;
    auto total = meminfo_value(meminfo, "MemTotal");
    auto available = meminfo_value(meminfo, "MemAvailable");
    // Both figures come from one reading; when either is missing neither is trusted.
    if (total && available) {
        result.total_memory = *total;
        result.available_memory = *available;
    }
    if (cpuinfo) result.cpu_model = first_model_name(*cpuinfo);
    result.cpu_count = cpu_count;
    return result;
}

// The first processor's block of /proc/cpuinfo is enough for its brand: the
// kernel builds the text per processor as it is read, so stopping early
// spares it the work for every other processor.
static std::optional<std::string> read_first_cpu_block(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text;
    char buffer[4096];
    // Bounds the work when no stopping condition is met: at most sixteen chunks of 4096 bytes.
    while (text.size() < 65536) {
        file.read(buffer, sizeof buffer);
        // The last read is usually short and puts the stream in a failed state, yet the bytes
        // counted by gcount are good and must be kept.
        text.append(buffer, static_cast<std::size_t>(file.gcount()));
        auto name = text.find("model name");
        // The whole text is searched again because the line may straddle two chunks. Waiting for
        // its line feed keeps the brand from being cut short.
        if (name != std::string::npos && text.find('\n', name) != std::string::npos) break;
        // A blank line closes a processor's block, so reading also stops when the first one names
        // no model.
        if (text.find("\n\n") != std::string::npos || file.gcount() == 0 || !file) break;
    }
    return text;
}

// The processor's brand does not change while the program runs: it is read
// once, and later calls read only the memory figures.
static const std::optional<std::string>& processor_brand() {
    // C++ runs this initialiser once even if several workers arrive together. A failed reading is
    // kept as well: the brand then stays empty until the program ends.
    static const std::optional<std::string> brand = [] {
        auto cpuinfo = read_first_cpu_block("/proc/cpuinfo");
        std::optional<std::string_view> view;
        if (cpuinfo) view = *cpuinfo;
        // Reuses the parser with no memory text and a count of 0; just the model is taken from the
        // result. The model is a string of its own, so it survives the local text.
        return diagnostics_from({}, view, 0).cpu_model;
    }();
    return brand;
}

SystemDiagnostics get_system_diagnostics() {
    auto meminfo = read_small_file("/proc/meminfo");
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which becomes a count of 0. An unreadable meminfo is passed
    // as empty text, so the memory figures keep their defaults.
    auto result = diagnostics_from(meminfo ? std::string_view(*meminfo) : std::string_view(), std::nullopt,
                                   online > 0 ? static_cast<std::uint32_t>(online) : 0);
    result.cpu_model = processor_brand();
    return result;
}

// The ordered type writes the keys in the order they are added here. dump() throws on a string
// that is not UTF-8; for a call through the command table, run_command turns that into a failure.
std::string to_json(const SystemDiagnostics& diagnostics) {
    nlohmann::ordered_json answer;
    answer["totalMemory"] = diagnostics.total_memory;
    answer["availableMemory"] = diagnostics.available_memory;
    // An unknown brand is written as null, so the key is present in either case.
    answer["cpuModel"] = diagnostics.cpu_model ? nlohmann::ordered_json(*diagnostics.cpu_model) : nullptr;
    answer["cpuCount"] = diagnostics.cpu_count;
    return answer.dump();
}
