#pragma once
// The model catalog, model-file verification, and the verified download and
// installation of the model.
#include <filesystem>
#include <string>

#include "app_handle.hpp"
#include "util/result.hpp"

struct CatalogEntry {
    std::string id;
    std::string name;
    std::string file_name;
    std::string download_url;
    std::string expected_sha256;
};

// The catalog's one entry, or the test entry that the seams name.
CatalogEntry catalog_entry(const AppHandle& app);
// "<local data>/models" and the model file in it; derived at every use, creating nothing.
Result<std::filesystem::path> models_dir(const AppHandle& app);
Result<std::filesystem::path> model_file_path(const AppHandle& app, const CatalogEntry& entry);
// SHA-256 of a file's content, read in 131,072-byte pieces.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Commands. Each answers compact JSON text or the failure text.
Result<std::string> get_managed_models(AppHandle& app);                                // task thread
Result<std::string> install_managed_model(AppHandle& app, const std::string& model_id);  // task thread
Result<std::string> cancel_managed_model(const std::string& model_id);                  // window thread
