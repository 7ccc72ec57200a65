#pragma once
// The import job of one DOCX: checked against the folder bound to its
// source, read (regular files only, never through a link), looked up in the
// text cache by its digest, extracted and stored on a miss, then registered.
#include <string>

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

[[nodiscard]] Result<std::string> verify_docx_in_bound_folder(const std::string& cache_root, const std::string& source_id,
                                                 const std::string& docx_path);

[[nodiscard]] Result<CacheImport> import_docx_into_cache(const std::string& cache_root, const std::string& source_id,
                                                         const std::string& docx_path, const std::string& docx_bytes);

[[nodiscard]] Result<DocxImportResult> run_docx_import(const std::string& cache_root, const std::string& source_id,
                                                       const std::string& docx_path);
