#include "documents/docx_import.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "documents/docx_extract.hpp"
#include "documents/folder_binding.hpp"
#include "documents/paths.hpp"
#include "documents/xml_reader.hpp"
#include "documents/text_cache.hpp"
#include "platform/file_ops.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace {

using platform::FileKind;

// The page gives the DOCX path in the form of the folder as the user picked
// it (possibly through a linked parent), while the binding holds the
// canonical folder. The path passes when it lies inside the bound folder as
// written, or when its parent folder, with every link resolved, does; the
// last component is never resolved here, so a link at the DOCX itself is
// still judged by the later checks.
bool lies_inside_bound_folder(const std::string& path, const std::string& bound) {
    if (docpath::is_strictly_inside(path, bound)) return true;
    std::string parent = docpath::parent(path);
    if (parent.empty()) return false;
    auto resolved_parent = platform::canonicalize(parent);
    if (!resolved_parent) return false;
    return docpath::is_strictly_inside(docpath::join(*resolved_parent, docpath::file_name(path)), bound);
}

struct Hit {
    std::string text;
    std::string text_path;
};

// The search of the path folder for an entry that matches the DOCX at hand.
Result<std::optional<Hit>> search_cache(const std::string& path_folder, const std::string& docx_path,
                                        std::uint64_t docx_size, const std::string& docx_sha256) {
    auto entries = platform::list_dir(path_folder);
    if (!entries) {
        if (entries.error().at_entry) return fail(fmt::format("Voce cache non leggibile: {}", entries.error().text));
        if (entries.error().code == ENOENT) return std::optional<Hit>{};
        return fail(fmt::format("Lettura indice cache: {}", entries.error().text));
    }
    for (const auto& entry : *entries) {
        if (entry.kind != FileKind::Directory) continue;
        std::string folder = docpath::join(path_folder, entry.name);
        auto metadata_bytes = read_cache_candidate_file(docpath::join(folder, "metadata.json"), METADATA_LIMIT);
        if (!metadata_bytes) continue;
        auto metadata = read_saved_cache_metadata(*metadata_bytes);
        if (!metadata) continue;
        if (metadata->schemaVersion != 1 || metadata->originalFormat != "docx" ||
            metadata->originalPath != docx_path || metadata->originalBytes != docx_size ||
            metadata->originalSha256 != docx_sha256)
            continue;
        if (entry.name != cache_entry_name(docx_sha256, metadata->contentSha256)) continue;
        std::string text_path = docpath::join(folder, "content.txt");
        auto text = read_cache_candidate_file(text_path, CACHED_TEXT_LIMIT);
        if (!text || sha256_hex(*text) != metadata->contentSha256 || !is_utf8(*text) ||
            trim_unicode_space(*text).empty())
            continue;
        return std::optional<Hit>(Hit{std::move(*text), std::move(text_path)});
    }
    return std::optional<Hit>{};
}

// Puts the entry in place (steps of a cache miss after the metadata is
// built): an entry that already holds these files is used as it stands.
Status store_cache_entry(const std::string& path_folder, const std::string& entry, const std::string& text,
                         const std::string& metadata_bytes) {
    if (platform::stat_follow(entry)) {
        if (cache_entry_holds(entry, text, metadata_bytes)) return {};
        auto info = platform::stat_nofollow(entry);
        // Gone since the look above (another import's tidying): written anew.
        if (!info && !info.error().not_found()) return fail(fmt::format("Verifica cache: {}", info.error().text));
        if (info && info->kind != FileKind::Directory) return fail("Cache non valida: percorso non sicuro");
    }
    if (auto made = platform::make_dirs(path_folder); !made)
        return fail(fmt::format("Creazione directory cache: {}", made.error().text));
    tidy_cache_backups(path_folder, CACHE_BACKUP_MIN_AGE);
    tidy_cache_staging(path_folder, CACHE_STAGING_MIN_AGE);
    std::string staging = docpath::join(path_folder, fmt::format(".tmp-{}", new_uuid_v4()));
    if (auto made = platform::make_dir(staging); !made)
        return fail(fmt::format("Creazione cache temporanea: {}", made.error().text));
    auto committed = commit_cache_entry(entry, staging, text, metadata_bytes, path_folder);
    if (!committed) {
        (void)platform::remove_tree(staging);
        return fail(committed.error());
    }
    return {};
}

SavedCacheMetadata metadata_for(const std::string& docx_path, std::uint64_t docx_size, const std::string& digest,
                                const std::string& content_digest) {
    SavedCacheMetadata metadata;
    metadata.originalPath = docx_path;
    metadata.originalBytes = docx_size;
    metadata.originalSha256 = digest;
    metadata.contentSha256 = content_digest;
    return metadata;
}

}  // namespace

Result<BoundDocx> verify_docx_in_bound_folder(const std::string& cache_root, const std::string& source_id,
                                              const std::string& docx_path) {
    if (!docpath::is_absolute_dot_free(docx_path)) return fail("Percorso DOCX non valido");
    auto binding = lookup_source_binding(cache_root, source_id);
    if (!binding) return fail(binding.error());
    if (!*binding) return fail("Associazione fonte Orlume mancante");
    const std::string& bound = (*binding)->folderPath;
    if (!lies_inside_bound_folder(docx_path, bound)) return fail("DOCX fuori dalla cartella Orlume associata");
    auto info = platform::stat_nofollow(docx_path);
    if (!info) return fail(fmt::format("Documento originale non disponibile: {}", info.error().text));
    if (info->kind == FileKind::Directory || info->kind == FileKind::Symlink) return fail("DOCX originale non regolare");
    auto canonical = platform::canonicalize(docx_path);
    if (!canonical) return fail(fmt::format("Risoluzione DOCX fallita: {}", canonical.error().text));
    if (!docpath::starts_with(*canonical, bound) || docpath::same_path(*canonical, bound))
        return fail("Percorso effettivo DOCX fuori dalla fonte");
    return BoundDocx{bound, std::move(*canonical)};
}

Result<CacheImport> import_docx_into_cache(const std::string& cache_root, const std::string& source_id,
                                           const std::string& docx_path, std::string docx_bytes) {
    if (trim_unicode_space(source_id).empty()) return fail("ID fonte Orlume mancante");
    if (!docpath::is_absolute(docx_path)) return fail("Percorso originale non assoluto");
    if (!is_valid_utf8(docx_path)) return fail("Percorso originale non UTF-8");
    std::string path_folder = cache_path_folder(cache_root, docx_path);
    std::string digest = sha256_hex(docx_bytes);
    const std::uint64_t docx_size = docx_bytes.size();

    CacheImport result;
    auto hit = search_cache(path_folder, docx_path, docx_size, digest);
    if (!hit) return fail(hit.error());
    if (*hit) {
        std::string().swap(docx_bytes);  // hashed and no longer needed
        result.text = std::move((*hit)->text);
        result.cached_text_path = std::move((*hit)->text_path);
        result.cache_hit = true;
    } else {
        auto text = extract_docx_text_consuming(std::move(docx_bytes));
        if (!text) return fail(text.error());
        auto original = platform::stat_follow(docx_path);
        if (!original || original->kind != FileKind::Regular) return fail("Documento originale non disponibile");
        auto ext = docpath::extension(docx_path);
        if (!ext || !is_valid_utf8(*ext) || !docpath::is_docx_extension(*ext)) return fail("Formato originale non DOCX");
        if (text->size() > CACHED_TEXT_LIMIT || trim_unicode_space(*text).empty())
            return fail("Contenuto TXT vuoto o troppo grande");
        std::string content_digest = sha256_hex(*text);
        std::string entry = docpath::join(path_folder, cache_entry_name(digest, content_digest));
        auto metadata_bytes = write_saved_cache_metadata(metadata_for(docx_path, docx_size, digest, content_digest));
        if (!metadata_bytes) return fail(fmt::format("Serializzazione metadati: {}", metadata_bytes.error()));
        if (auto stored = store_cache_entry(path_folder, entry, *text, *metadata_bytes); !stored)
            return fail(stored.error());
        result.text = std::move(*text);
        result.cached_text_path = docpath::join(entry, "content.txt");
        result.cache_hit = false;
    }

    // Registration; when it writes the record, the entries of this path that
    // no record refers to any more are removed under the same lock.
    auto tidy = [&](const std::vector<DocumentRecord>& records) { remove_unreferenced_entries(path_folder, records); };
    for (int attempt = 1;; ++attempt) {
        auto record = register_document(cache_root, source_id, docx_path, result.cached_text_path, digest, tidy);
        if (record) {
            result.record = std::move(*record);
            return result;
        }
        // Another import's tidying removed the entry between its commit (or
        // its lookup) and this registration: the text in hand writes it again.
        if (attempt == 3 || platform::stat_follow(result.cached_text_path)) return fail(record.error());
        std::string entry = docpath::parent(result.cached_text_path);
        auto metadata_bytes =
            write_saved_cache_metadata(metadata_for(docx_path, docx_size, digest, sha256_hex(result.text)));
        if (!metadata_bytes) return fail(fmt::format("Serializzazione metadati: {}", metadata_bytes.error()));
        if (auto stored = store_cache_entry(path_folder, entry, result.text, *metadata_bytes); !stored)
            return fail(stored.error());
    }
}

Result<DocxImportResult> run_docx_import(const std::string& cache_root, const std::string& source_id,
                                         const std::string& docx_path, ImportBudget::Lease* memory) {
    auto bound = verify_docx_in_bound_folder(cache_root, source_id, docx_path);
    if (!bound) return fail(bound.error());
    // Opened beneath the bound folder with no link at any component, so a
    // DOCX, or a folder on the way, swapped for a link after the checks above
    // is refused instead of followed outside the source; O_NONBLOCK keeps a
    // FIFO from hanging the job.
    auto root = platform::open_no_links(bound->bound, O_PATH | O_DIRECTORY);
    if (!root) return fail(fmt::format("Apertura DOCX fallita: {}", root.error().text));
    auto file = platform::open_beneath(*root, std::string_view(bound->canonical).substr(bound->bound.size()),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    root->close();
    if (!file) {
        if (file.error().code == ELOOP) return fail("Il percorso non indica un file");
        return fail(fmt::format("Apertura DOCX fallita: {}", file.error().text));
    }
    auto info = file->info();
    if (!info) return fail(fmt::format("Metadati DOCX: {}", info.error().text));
    if (info->kind != FileKind::Regular) return fail("Il percorso non indica un file");
    if (info->size > DOCX_LIMIT) return fail("DOCX troppo grande");
    // Taken before anything is read; an import that waits holds nothing.
    ImportBudget::Lease reserved = import_budget().reserve(import_memory_estimate(info->size));
    auto bytes = file->read_capped(DOCX_LIMIT + 1);
    file->close();
    if (!bytes) return fail(fmt::format("Lettura DOCX: {}", bytes.error().text));
    if (bytes->size() > DOCX_LIMIT) return fail("DOCX oltre il limite consentito");

    auto imported = import_docx_into_cache(cache_root, source_id, docx_path, std::move(*bytes));
    if (!imported) return fail(imported.error());
    DocxImportResult result;
    result.text = std::move(imported->text);
    result.cachedTextPath = std::move(imported->cached_text_path);
    result.cacheHit = imported->cache_hit;
    result.documentId = std::move(imported->record.documentId);
    result.sourceId = std::move(imported->record.sourceId);
    result.originalPath = std::move(imported->record.originalPath);
    result.originalSha256 = std::move(imported->record.originalSha256);
    if (memory) *memory = std::move(reserved);
    return result;
}
