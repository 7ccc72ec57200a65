#pragma once
// The four document commands. Each runs on a task thread, does its quick
// checks there, hands one blocking job to the blocking pool and awaits it.
#include <string>
#include <vector>

#include "app_handle.hpp"
#include "util/result.hpp"

Result<std::string> import_docx_for_orlume(AppHandle& app, const std::string& path, const std::string& source_id);
Result<std::string> bind_orlume_source_folder(AppHandle& app, const std::string& source_id,
                                              const std::string& folder_path);
Result<std::string> list_registered_docx_for_orlume(AppHandle& app, const std::string& source_id,
                                                    const std::string& folder_path);
Result<std::string> recover_registered_docx_for_orlume(AppHandle& app, const std::string& source_id,
                                                       const std::string& folder_path);

// The compact JSON answers, in the key order the page reads.
struct DocxImportResult;
struct DocumentRecord;
struct RecoveredDocument;
[[nodiscard]] Result<std::string> docx_import_answer(const DocxImportResult& result);
std::string document_records_answer(const std::vector<DocumentRecord>& records);
std::string recovered_documents_answer(const std::vector<RecoveredDocument>& documents);
