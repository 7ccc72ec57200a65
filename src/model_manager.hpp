#pragma once
// The model catalog, model-file verification, and the verified download and
// installation of the model.
#include <string>

#include "app_handle.hpp"
#include "util/result.hpp"

// Commands. Each answers compact JSON text or the failure text.
Result<std::string> get_managed_models(AppHandle& app);                                // task thread
Result<std::string> install_managed_model(AppHandle& app, const std::string& model_id);  // task thread
Result<std::string> cancel_managed_model(const std::string& model_id);                  // window thread
