#pragma once
// The model catalog, model-file verification, and the verified download and
// installation of the model.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// ---------------------------------------------------------------------------
// Installation details, shared with the tests.

inline constexpr std::string_view MODEL_PROGRESS_EVENT = "model-download-progress";
// Decimal, not 3 GiB: the largest announced length and running count accepted.
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 3'000'000'000ULL;
// The download plus 512 MiB of head room on the models folder's volume.
inline constexpr std::uint64_t MIN_FREE_BYTES = MAX_DOWNLOAD_BYTES + 536'870'912ULL;
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
inline constexpr std::chrono::milliseconds DOWNLOAD_CONNECT_TIMEOUT{30'000};
// A download that receives no byte for this long fails rather than waiting
// for the user to cancel it.
inline constexpr std::chrono::milliseconds DOWNLOAD_SILENCE_TIMEOUT{60'000};

// Two digests are equal only when both texts are byte for byte the same.
bool same_digest(std::string_view left, std::string_view right);

// The limits of one installation. `install_managed_model` runs with the
// product's constants; tests shrink them or fake the free space.
struct InstallConfig {
    std::uint64_t max_download_bytes = MAX_DOWNLOAD_BYTES;
    std::uint64_t min_free_bytes = MIN_FREE_BYTES;
    // Bytes available to the user on the volume holding the folder; empty
    // means the real query of the file system.
    std::function<Result<std::uint64_t>(const std::filesystem::path&)> available_bytes;
    std::chrono::milliseconds connect_timeout = DOWNLOAD_CONNECT_TIMEOUT;
    std::chrono::milliseconds silence_timeout = DOWNLOAD_SILENCE_TIMEOUT;
};

Status install_catalog_model(AppHandle& app, const std::string& model_id, const InstallConfig& config);
