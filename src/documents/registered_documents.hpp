#pragma once
// Read-only questions about a folder source: its registered documents inside
// its folder, and the same with the state of each original and its cached
// text. Nothing here writes to disk.
#include <optional>
#include <string>
#include <vector>

#include "documents/registry.hpp"
#include "util/result.hpp"

struct RecoveredDocument {
    DocumentRecord record;
    std::optional<std::string> text;        // exactly one of text and cache_error is set
    std::optional<std::string> cache_error;
    std::string original_status;            // "present", "missing" or "unavailable"
};

[[nodiscard]] Result<std::vector<DocumentRecord>> records_for_source(const std::string& cache_root,
                                                                     const std::string& source_id);
[[nodiscard]] Result<std::vector<DocumentRecord>> records_in_folder(const std::string& cache_root,
                                                                    const std::string& source_id,
                                                                    const std::string& folder);
[[nodiscard]] Result<std::vector<DocumentRecord>> resolve_bound_folder_records(const std::string& cache_root,
                                                                               const std::string& source_id,
                                                                               const std::string& folder);
[[nodiscard]] Result<std::vector<RecoveredDocument>> recover_registered_documents(const std::string& cache_root,
                                                                                  const std::string& source_id,
                                                                                  const std::string& folder);

// "present", "missing" or "unavailable" for the original at the path.
std::string original_status_of(const std::string& original_path);
