#pragma once
// The import job of one DOCX: checked against the folder bound to its
// source, read (regular files only, never through a link), looked up in the
// text cache by its digest, extracted and stored on a miss, then registered.
#include <string>

#include "documents/import_budget.hpp"
#include "documents/registry.hpp"
#include "util/result.hpp"

struct DocxImportResult {
    std::string text;
    std::string cachedTextPath;
    bool cacheHit = false;
    std::string documentId;
    std::string sourceId;
    std::string originalPath;
    std::string originalSha256;
};

struct CacheImport {
    std::string text;
    std::string cached_text_path;
    bool cache_hit = false;
    DocumentRecord record;
};

// The source's bound folder and the DOCX's canonical path inside it.
struct BoundDocx {
    std::string bound;
    std::string canonical;
};

[[nodiscard]] Result<BoundDocx> verify_docx_in_bound_folder(const std::string& cache_root, const std::string& source_id,
                                                            const std::string& docx_path);

// The DOCX bytes are taken over and freed as soon as they are no longer needed.
[[nodiscard]] Result<CacheImport> import_docx_into_cache(const std::string& cache_root, const std::string& source_id,
                                                         const std::string& docx_path, std::string docx_bytes);

// The import reserves its share of the imports' memory budget before it reads
// the DOCX. With `memory`, the reservation is handed to the caller, who keeps
// it while it still works on the result (writing the answer); otherwise it
// ends with the call.
[[nodiscard]] Result<DocxImportResult> run_docx_import(const std::string& cache_root, const std::string& source_id,
                                                       const std::string& docx_path,
                                                       ImportBudget::Lease* memory = nullptr);
