#pragma once
// The registry of imported DOCX documents, one JSON record file per document
// under "<cache root>/registry-v1". Every read or write of registry files
// holds the registry lock: an exclusive open-file-description lock on
// "registry-v1/.registry.lock", so threads and processes serialise alike.
//
// Replacement sequence of a record (register_document), all under the lock:
//   1. write the new record to ".tmp-{uuid}.part", fsync it;
//   2. rename the record file to ".backup-{uuid}.bak";
//   3. rename the temporary file onto the record file, fsync the folder;
//   4. remove the backup.
// A crash between 2 and 3 leaves a backup and no record file: the next load
// renames the backup back. A crash between 3 and 4 leaves a backup beside
// its record file, which loads leave alone and the next write removes (see
// tidy_registry_leftovers). When several such backups of one document pile
// up and the record file is missing, the load restores the newest one (by
// modification time, which registration keeps strictly increasing per
// document) and the next write removes the older ones.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_ops.hpp"
#include "util/result.hpp"

inline constexpr std::uint64_t RECORD_LIMIT = 65'536;

struct DocumentRecord {
    std::uint32_t schemaVersion = 1;
    std::string documentId;
    std::string sourceId;
    std::string originalPath;
    std::string cachedTextPath;
    std::string originalSha256;
};

nlohmann::ordered_json to_ordered_json(const DocumentRecord& record);

// Holding it is holding the registry lock; destroying it releases the lock.
class RegistryLock {
public:
    explicit RegistryLock(platform::File file);
    RegistryLock(RegistryLock&& other) noexcept;
    RegistryLock& operator=(RegistryLock&& other) noexcept;
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
    ~RegistryLock();

private:
    void release();
    platform::File m_file;
    bool m_held = false;
};

std::string registry_dir(const std::string& cache_root);

// The source-id rule: at most 256 bytes, and not blank once Unicode white
// space is trimmed.
bool is_valid_source_id(std::string_view source_id);

// 64 hexadecimal digits; `lower_only` refuses capitals.
bool is_hex_digest(std::string_view text, bool lower_only);

[[nodiscard]] Result<RegistryLock> lock_registry(const std::string& cache_root);
// The caller holds the registry lock.
//
// The process keeps the last registry it read or wrote in memory, with the
// registry folder's identity and times at that moment, and answers from it
// while the folder is unchanged: every registry write renames or removes a
// file there, which sets the folder's times. Two things make the copy be
// read again from disk: the folder's times, when they were so recent that a
// later change could carry the same ones (file-system times advance by
// clock ticks, or by whole seconds on some file systems), and another
// process found holding the lock. Nothing of this is stored on disk.
[[nodiscard]] Result<std::vector<DocumentRecord>> load_registry(const std::string& cache_root);

// Removes what crashed registry writers left in the registry folder and in
// its binding folder: temporary ".tmp-*.part" files, and ".backup-*.bak"
// files whose record file exists (a backup whose record is missing is the
// only copy of that record: the load puts it back instead). Every writer
// holds the registry lock, so under the lock nothing of this can belong to
// a live writer. The caller holds the lock and has loaded the registry.
void tidy_registry_leftovers(const std::string& cache_root);

[[nodiscard]] Result<std::string> write_record_json(const DocumentRecord& record);
[[nodiscard]] Result<DocumentRecord> read_record_json(std::string_view bytes);

std::string new_document_id();

// Called under the registry lock after a registration that wrote its record,
// with every record of the registry as it now stands.
using AfterRegistration = std::function<void(const std::vector<DocumentRecord>& records)>;

[[nodiscard]] Result<DocumentRecord> register_document(const std::string& cache_root, const std::string& source_id,
                                                       const std::string& docx_path,
                                                       const std::string& cached_text_path,
                                                       const std::string& digest,
                                                       const AfterRegistration& after_write = {});
