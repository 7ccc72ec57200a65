#pragma once
// The binding of an Orlume source id to exactly one folder, stored once in
// "registry-v1/source-folders-v1/<sha256 of the id>.json" and never replaced.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

inline constexpr std::uint64_t BINDING_LIMIT = 8'192;

struct OrlumeFolderBinding {
    std::uint32_t schemaVersion = 1;
    std::string sourceId;
    std::string folderPath;  // canonical form of the bound folder
};

nlohmann::ordered_json to_ordered_json(const OrlumeFolderBinding& binding);

std::string binding_file_path(const std::string& cache_root, const std::string& source_id);

[[nodiscard]] Result<std::string> write_binding_json(const OrlumeFolderBinding& binding);
[[nodiscard]] Result<OrlumeFolderBinding> read_binding_json(std::string_view bytes);
[[nodiscard]] Status write_binding_file(const std::string& temporary_path, const std::string& binding_path,
                                        const std::string& bytes);

// The caller holds the registry lock.
[[nodiscard]] Result<std::optional<OrlumeFolderBinding>> read_source_binding(const std::string& cache_root,
                                                                             const std::string& source_id);
// Takes and releases the registry lock itself.
[[nodiscard]] Result<std::optional<OrlumeFolderBinding>> lookup_source_binding(const std::string& cache_root,
                                                                               const std::string& source_id);

[[nodiscard]] Result<OrlumeFolderBinding> bind_source_folder(const std::string& cache_root,
                                                             const std::string& source_id,
                                                             const std::string& folder);
