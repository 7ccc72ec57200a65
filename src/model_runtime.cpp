#include "model_runtime.hpp"

namespace {
const char* NOT_AVAILABLE = "Comando non disponibile in questa build";
}

Result<std::string> start_managed_runtime(AppHandle&) { return fail(NOT_AVAILABLE); }
Result<std::string> wait_managed_runtime_ready(AppHandle&) { return fail(NOT_AVAILABLE); }
Result<std::string> stop_managed_runtime(AppHandle&) { return fail(NOT_AVAILABLE); }
std::string get_managed_runtime_status(AppHandle&) {
    return R"({"status":"stopped","endpoint":"http://127.0.0.1:18080","pid":null})";
}
Status stop_runtime_process(AppHandle&) { return {}; }
