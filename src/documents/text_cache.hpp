#pragma once
// The content-addressed text cache under "<cache root>/v1":
//   v1/P          one folder per DOCX path, P = sha256_hex(path as given)
//   v1/P/E        one entry per (DOCX bytes, text) pair, E = sha256_hex("D:C:v1")
//   v1/P/E/content.txt, v1/P/E/metadata.json
//   v1/P/.tmp-{uuid}      a staging folder being written
//   v1/P/.corrupt-{uuid}  an old entry moved aside during a replacement
// An entry appears only by the rename of a complete staging folder whose two
// files were synced first, so no reader sees a half-written entry. The cache
// has no lock; each writer has its own staging folder. An entry that already
// holds what a writer would put there is never replaced (two imports of one
// file at once both use it); one that differs is replaced through a
// ".corrupt-" backup. Entries that no registry record refers to are removed
// when a registration writes a record of their path, and the leftovers of
// crashed writers by the next write of their path folder.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/registry.hpp"
#include "util/result.hpp"

inline constexpr std::uint64_t METADATA_LIMIT = 16'384;
inline constexpr std::uint64_t CACHED_TEXT_LIMIT = 33'554'432;
inline constexpr std::uint64_t DOCX_LIMIT = 67'108'864;

struct SavedCacheMetadata {
    std::uint32_t schemaVersion = 1;
    std::string originalPath;
    std::string originalFormat = "docx";
    std::uint64_t originalBytes = 0;
    std::string originalSha256;
    std::string contentSha256;
};

[[nodiscard]] Result<std::string> write_saved_cache_metadata(const SavedCacheMetadata& metadata);
[[nodiscard]] Result<SavedCacheMetadata> read_saved_cache_metadata(std::string_view bytes);

// "<cache root>/v1/<sha256_hex(path)>".
std::string cache_path_folder(const std::string& cache_root, const std::string& original_path);
// sha256_hex of "{D}:{C}:v1".
std::string cache_entry_name(const std::string& docx_sha256, const std::string& content_sha256);

[[nodiscard]] Result<std::string> commit_cache_entry(const std::string& entry, const std::string& staging,
                                                     const std::string& text, const std::string& metadata_bytes,
                                                     const std::string& path_folder);

// True when the entry holds exactly these two files (read following links).
bool cache_entry_holds(const std::string& entry, const std::string& text, const std::string& metadata_bytes);

// A 64-digit lowercase digest: the name of an entry, never of a staging or
// backup folder.
bool is_cache_entry_name(std::string_view name);

// Removes the entries of the path folder that none of the records refers
// to, whatever its source. The caller holds the registry lock, so no record
// can come to refer to one meanwhile; an import whose entry goes this way
// before it is registered writes it again (see import_docx_into_cache).
void remove_unreferenced_entries(const std::string& path_folder, const std::vector<DocumentRecord>& records);

// Removes ".tmp-" staging folders that a crashed import left in the path
// folder. The cache has no lock, so only the age tells an abandoned staging
// folder from one being written: only folders last written at least
// `min_age` ago are removed.
void tidy_cache_staging(const std::string& path_folder, std::chrono::seconds min_age);
inline constexpr std::chrono::seconds CACHE_STAGING_MIN_AGE{3600};

// Removes ".corrupt-" folders of the path folder that a crash left behind.
// Only folders moved aside at least `min_age` ago are touched, so that the
// replacement of another import that is running right now is never disturbed.
void tidy_cache_backups(const std::string& path_folder, std::chrono::seconds min_age);
inline constexpr std::chrono::seconds CACHE_BACKUP_MIN_AGE{120};

[[nodiscard]] Status check_cache_file(const std::string& path, std::uint64_t limit);
// Reads a whole cache file only when it is a regular file within the limit.
std::optional<std::string> read_cache_candidate_file(const std::string& path, std::uint64_t limit);

[[nodiscard]] Result<std::string> read_cached_document_text(const std::string& cache_root,
                                                            const std::string& original_path,
                                                            const std::string& original_sha256,
                                                            const std::string& cached_text_path);
