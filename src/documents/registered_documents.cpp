/*
 * Narrows the registry step by step: to one source, then to the paths inside a folder, with a
 * variant that first requires the folder to be the one bound to the source. Recovery builds on
 * that variant and adds the state of the original and the cached text to each record. The registry
 * lock is held only for single reads, so the files are examined without it and may have changed
 * since.
 */
#include "documents/registered_documents.hpp"

#include <fmt/format.h>

#include "documents/folder_binding.hpp"
#include "documents/paths.hpp"
#include "documents/text_cache.hpp"
#include "platform/file_ops.hpp"
#include "util/text.hpp"

using platform::FileKind;

Result<std::vector<DocumentRecord>> records_for_source(const std::string& cache_root, const std::string& source_id) {
    if (!is_valid_source_id(source_id)) return fail("ID fonte Orlume non valido");
    Result<std::vector<DocumentRecord>> loaded;
    {
        // The lock ends with this block; the filtering below works on the loaded copy and keeps
        // nobody waiting.
        auto lock = lock_registry(cache_root);
        if (!lock) return fail(lock.error());
        loaded = load_registry(cache_root);
    }
    if (!loaded) return fail(loaded.error());
    std::vector<DocumentRecord> mine;
    for (auto& record : *loaded)
        if (record.sourceId == source_id) mine.push_back(std::move(record));
    return mine;
}

Result<std::vector<DocumentRecord>> records_in_folder(const std::string& cache_root, const std::string& source_id,
                                                      const std::string& folder) {
    if (!docpath::is_absolute_dot_free(folder)) return fail("Percorso cartella Orlume non valido");
    auto records = records_for_source(cache_root, source_id);
    if (!records) return records;
    std::vector<DocumentRecord> inside;
    // Only text is compared, the stored path against the folder as given. Records outside the
    // folder are left out without an error.
    for (auto& record : *records)
        if (docpath::is_strictly_inside(record.originalPath, folder)) inside.push_back(std::move(record));
    return inside;
}

Result<std::vector<DocumentRecord>> resolve_bound_folder_records(const std::string& cache_root,
                                                                 const std::string& source_id,
                                                                 const std::string& folder) {
    if (!docpath::is_absolute_dot_free(folder)) return fail("Percorso cartella Orlume non valido");
    // Looked at before canonicalize, which would resolve a link and hide it.
    auto info = platform::stat_nofollow(folder);
    if (!info) return fail(fmt::format("Cartella Orlume non disponibile: {}", info.error().text));
    if (info->kind != FileKind::Directory) return fail("Cartella Orlume non regolare");
    auto canonical = platform::canonicalize(folder);
    if (!canonical) return fail(fmt::format("Risoluzione cartella Orlume: {}", canonical.error().text));
    if (!is_valid_utf8(*canonical)) return fail("Percorso cartella non UTF-8");
    auto binding = lookup_source_binding(cache_root, source_id);
    if (!binding) return fail(binding.error());
    if (!*binding) return fail("Associazione Orlume non presente");
    // Plain string equality is enough, because bind_source_folder stored the output of the same
    // canonicalize call.
    if ((*binding)->folderPath != *canonical) return fail("La cartella non corrisponde alla fonte Orlume associata");
    // The folder is passed as the caller wrote it, not in canonical form, matching how
    // bind_source_folder compares stored paths.
    return records_in_folder(cache_root, source_id, folder);
}

std::string original_status_of(const std::string& original_path) {
    auto info = platform::stat_nofollow(original_path);
    // Only a path that does not exist is "missing"; another failure, such as a denied permission,
    // leaves open whether the original is there.
    if (!info) return info.error().not_found() ? "missing" : "unavailable";
    // A link is not followed, so it counts as unavailable even when its target exists.
    if (info->kind == FileKind::Directory || info->kind == FileKind::Symlink) return "unavailable";
    return "present";
}

Result<std::vector<RecoveredDocument>> recover_registered_documents(const std::string& cache_root,
                                                                    const std::string& source_id,
                                                                    const std::string& folder) {
    auto binding = lookup_source_binding(cache_root, source_id);
    if (!binding) return fail(binding.error());
    // A source with neither binding nor records is simply new and gives an empty list, without a
    // look at the folder. With records it goes on to the call below, which asks for the binding
    // again and fails while there is none.
    if (!*binding) {
        auto records = records_for_source(cache_root, source_id);
        if (!records) return fail(records.error());
        if (records->empty()) return std::vector<RecoveredDocument>{};
    }
    auto records = resolve_bound_folder_records(cache_root, source_id, folder);
    if (!records) return fail(records.error());
    std::vector<RecoveredDocument> recovered;
    recovered.reserve(records->size());
    for (auto& record : *records) {
        RecoveredDocument document;
        document.original_status = original_status_of(record.originalPath);
        // A text that cannot be read becomes this document's own error, so the other documents are
        // still recovered.
        auto text = read_cached_document_text(cache_root, record.originalPath, record.originalSha256,
                                              record.cachedTextPath);
        if (text) {
            document.text = std::move(*text);
        } else {
            document.cache_error = std::move(text.error());
        }
        // Moved last, because the calls above still read the record's paths and digest.
        document.record = std::move(record);
        recovered.push_back(std::move(document));
    }
    return recovered;
}
