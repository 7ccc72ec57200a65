#include "model_manager.hpp"

namespace {
const char* NOT_AVAILABLE = "Comando non disponibile in questa build";
}

Result<std::string> get_managed_models(AppHandle&) { return fail(NOT_AVAILABLE); }
Result<std::string> install_managed_model(AppHandle&, const std::string&) { return fail(NOT_AVAILABLE); }
Result<std::string> cancel_managed_model(const std::string&) { return fail(NOT_AVAILABLE); }
