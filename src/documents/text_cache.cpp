/*
 * Stores the text extracted from a DOCX file in folders named by hashes, and reads it back after
 * checking path, metadata and content against each other. An entry is written in a staging folder
 * and published by a rename, so a reader finds a whole entry or none. A damaged entry is moved
 * aside before its successor takes its place and is put back if that fails. The tidying functions
 * remove unreferenced entries and old staging folders, and restore or remove old moved-aside
 * entries; imports may be committing at the same time, which is why the renames here refuse to
 * overwrite.
 */
#include "documents/text_cache.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "documents/paths.hpp"
#include "documents/xml_reader.hpp"
#include "documents/registry.hpp"
#include "platform/file_ops.hpp"
#include "util/json_record.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace {

using platform::FileKind;

// read_saved_cache_metadata takes the values by position, 0 to 5, so this order and the indexes
// there have to change together.
constexpr json_record::FieldSpec METADATA_FIELDS[] = {
    {"schemaVersion", json_record::FieldType::U32},  {"originalPath", json_record::FieldType::String},
    {"originalFormat", json_record::FieldType::String}, {"originalBytes", json_record::FieldType::U64},
    {"originalSha256", json_record::FieldType::String}, {"contentSha256", json_record::FieldType::String},
};

// Creates or truncates the file, writes it whole and syncs it.
platform::IoStatus write_synced(const std::string& path, const std::string& bytes) {
    auto file = platform::create_truncate(path);
    if (!file) return std::unexpected(file.error());
    if (auto put = file->write_all(bytes); !put) return put;
    return file->sync();
}

// Used where a leftover folder could not be removed although the work itself is done, so the
// caller's result stays as it is.
void report_leftover(const std::string& backup, const std::string& error) {
    std::string line = fmt::format("Cache corrotta residua in {}: {}\n", backup, error);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

Result<std::string> write_saved_cache_metadata(const SavedCacheMetadata& metadata) {
    nlohmann::ordered_json out;
    out["schemaVersion"] = metadata.schemaVersion;
    out["originalPath"] = metadata.originalPath;
    out["originalFormat"] = metadata.originalFormat;
    out["originalBytes"] = metadata.originalBytes;
    out["originalSha256"] = metadata.originalSha256;
    out["contentSha256"] = metadata.contentSha256;
    return json_record::write_pretty(out);
}

Result<SavedCacheMetadata> read_saved_cache_metadata(std::string_view bytes) {
    auto values = json_record::read(bytes, "struct SavedCacheMetadata", METADATA_FIELDS);
    if (!values) return fail(values.error());
    auto& v = *values;
    SavedCacheMetadata metadata;
    metadata.schemaVersion = static_cast<std::uint32_t>(std::get<std::uint64_t>(v[0]));
    metadata.originalPath = std::move(std::get<std::string>(v[1]));
    metadata.originalFormat = std::move(std::get<std::string>(v[2]));
    metadata.originalBytes = std::get<std::uint64_t>(v[3]);
    metadata.originalSha256 = std::move(std::get<std::string>(v[4]));
    metadata.contentSha256 = std::move(std::get<std::string>(v[5]));
    return metadata;
}

// Hashing the path gives a name of fixed length without separators. All versions of one original
// file share this folder, which lets the tidying work on one file's entries at a time.
std::string cache_path_folder(const std::string& cache_root, const std::string& original_path) {
    return docpath::join(docpath::join(cache_root, "v1"), sha256_hex(original_path));
}

// The name depends on both digests: with digests aa and bb it is the hash of "aa:bb:v1". A change
// in the document or in its extracted text therefore leads to another entry, and a reader can
// compute the name again from the metadata.
std::string cache_entry_name(const std::string& docx_sha256, const std::string& content_sha256) {
    return sha256_hex(fmt::format("{}:{}:v1", docx_sha256, content_sha256));
}

// Answers false for anything that keeps it from comparing, such as a missing file, a folder in its
// place or a read error; the caller then treats the entry as one to replace.
bool cache_entry_holds(const std::string& entry, const std::string& text, const std::string& metadata_bytes) {
    auto read = [](const std::string& path, std::uint64_t cap) -> std::optional<std::string> {
        auto file = platform::open_read_follow(path);
        if (!file) return std::nullopt;
        auto info = file->info();
        // The cap is the expected size, so a longer file is refused unread. Asking for one byte
        // more below catches one that grew in between, as its bytes then differ from the expected
        // ones.
        if (!info || info->kind != FileKind::Regular || info->size > cap) return std::nullopt;
        auto bytes = file->read_capped(cap + 1);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    };
    // The small file first: most entries that differ differ there.
    auto stored_metadata = read(docpath::join(entry, "metadata.json"), metadata_bytes.size());
    if (!stored_metadata || *stored_metadata != metadata_bytes) return false;
    auto stored_text = read(docpath::join(entry, "content.txt"), text.size());
    return stored_text && *stored_text == text;
}

// On success the staging folder is gone, either renamed into place or removed because the entry
// was already right. On failure it is left where it is. Both folders must be on one file system
// for the rename to work.
Result<std::string> commit_cache_entry(const std::string& entry, const std::string& staging, const std::string& text,
                                       const std::string& metadata_bytes, const std::string& path_folder) {
    // Both files are synced before the rename that publishes them, so a power
    // cut cannot leave an entry whose files are empty.
    if (auto written = write_synced(docpath::join(staging, "content.txt"), text); !written)
        return fail(fmt::format("Scrittura TXT: {}", written.error().text));
    if (auto written = write_synced(docpath::join(staging, "metadata.json"), metadata_bytes); !written)
        return fail(fmt::format("Scrittura metadati: {}", written.error().text));
    (void)platform::sync_dir(staging);

    // Other imports of the same file commit the same entry, and the tidying
    // of unreferenced entries removes entries, at any moment: a step that
    // finds the entry come or gone since the last look starts over, a few
    // times at most.
    constexpr int ATTEMPTS = 4;
    for (int attempt = 1;; ++attempt) {
        // False on the fourth pass, where each branch then returns, so the loop cannot run a fifth
        // time.
        bool retry = attempt < ATTEMPTS;
        if (!platform::stat_follow(entry)) {
            // The look above may already be out of date; refusing to overwrite is what decides
            // between two imports that both saw no entry.
            auto renamed = platform::rename_noreplace(staging, entry);
            if (renamed) {
                (void)platform::sync_dir(path_folder);
                return entry;
            }
            // These two codes mean that an entry has turned up in the meantime. Control falls
            // through to compare it with ours instead of giving up.
            if (renamed.error().code != EEXIST && renamed.error().code != ENOTEMPTY)
                return fail(fmt::format("Finalizzazione cache: {}", renamed.error().text));
        }
        // An entry that already holds exactly these files (another import of
        // the same file committed it) is used as it stands: replacing it would
        // empty its path for a moment under an import that is registering it.
        if (cache_entry_holds(entry, text, metadata_bytes)) {
            (void)platform::remove_tree(staging);
            return entry;
        }
        // Looks at the name itself, without following a link, so that a link or a plain file in
        // the entry's place is refused and not moved aside. An entry that has vanished by now
        // sends the loop round again.
        auto there = platform::stat_nofollow(entry);
        if (!there && there.error().not_found() && retry) continue;
        if (there && there->kind != FileKind::Directory) return fail("Cache non valida: percorso non sicuro");

        // Stays in the same folder so that the move is a plain rename, and carries the prefix that
        // tidy_cache_backups looks for.
        std::string backup = docpath::join(path_folder, fmt::format(".corrupt-{}", new_uuid_v4()));
        if (auto moved = platform::rename_noreplace(entry, backup); !moved) {
            if (moved.error().not_found() && retry) continue;
            return fail(fmt::format("Backup cache corrotta: {}", moved.error().text));
        }
        auto renamed = platform::rename_noreplace(staging, entry);
        if (renamed) {
            (void)platform::sync_dir(path_folder);
            // The old entry is deleted only after the new one stands in its place; until then it
            // is what a failure falls back on.
            if (auto removed = platform::remove_tree(backup); !removed) report_leftover(backup, removed.error().text);
            return entry;
        }
        if ((renamed.error().code == EEXIST || renamed.error().code == ENOTEMPTY) && retry) {
            // Another import put its entry in place since the move aside: the
            // moved-aside one is not the only copy any more.
            if (auto removed = platform::remove_tree(backup); !removed) report_leftover(backup, removed.error().text);
            continue;
        }
        // Brings the old entry back after a failed replacement. If its name has been taken
        // meanwhile, this fails as well and the message names the folder where the old files can
        // be found.
        auto restored = platform::rename_noreplace(backup, entry);
        if (restored) return fail(fmt::format("Sostituzione cache fallita: {}", renamed.error().text));
        std::string gap(30, ' ');
        return fail(fmt::format("Sostituzione fallita: {};{}ripristino fallito: {};{}recupero disponibile in {}",
                                renamed.error().text, gap, restored.error().text, gap, backup));
    }
}

// Staging and moved-aside folders begin with a dot and so never pass, which keeps
// remove_unreferenced_entries away from them.
bool is_cache_entry_name(std::string_view name) { return is_hex_digest(name, true); }

// Deletes whatever `records` does not name, so the list has to be the full and current registry. A
// record missing from it would lose its cached text.
void remove_unreferenced_entries(const std::string& path_folder, const std::vector<DocumentRecord>& records) {
    std::string_view path_name = docpath::file_name(path_folder);
    std::set<std::string, std::less<>> referenced;
    for (const auto& record : records) {
        // A quick test that skips records of other files: the folder's name must occur in the path
        // before the costlier comparison of parents is made.
        if (record.cachedTextPath.find(path_name) == std::string::npos) continue;
        std::string entry = docpath::parent(record.cachedTextPath);
        if (docpath::same_path(docpath::parent(entry), path_folder)) referenced.emplace(docpath::file_name(entry));
    }
    auto entries = platform::list_dir(path_folder);
    // A folder that cannot be listed, for instance because it does not exist, leaves nothing to
    // do.
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.kind != FileKind::Directory || !is_cache_entry_name(entry.name) || referenced.contains(entry.name))
            continue;
        std::string folder = docpath::join(path_folder, entry.name);
        if (auto removed = platform::remove_tree(folder); !removed) report_leftover(folder, removed.error().text);
    }
}

void tidy_cache_staging(const std::string& path_folder, std::chrono::seconds min_age) {
    auto entries = platform::list_dir(path_folder);
    if (!entries) return;
    auto now = std::chrono::system_clock::now();
    for (const auto& entry : *entries) {
        if (!entry.name.starts_with(".tmp-") || entry.kind != FileKind::Directory) continue;
        std::string staging = docpath::join(path_folder, entry.name);
        // A writer creates its two files right after the folder, so the
        // folder's modification time is when its writer was last seen.
        auto info = platform::stat_nofollow(staging);
        if (!info || info->kind != FileKind::Directory) continue;
        auto written_at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info->mtime_ns)));
        // With a minimum age of 3600 s, a folder written 100 s ago is left to its writer. A time
        // in the future gives a negative age, which counts as too young when the minimum is zero
        // or more.
        if (now - written_at < min_age) continue;
        (void)platform::remove_tree(staging);
    }
}

namespace {

// The entry name a moved-aside entry had, from its own metadata; nothing
// when the metadata cannot be read.
std::optional<std::string> backup_entry_name(const std::string& backup) {
    auto bytes = read_cache_candidate_file(docpath::join(backup, "metadata.json"), METADATA_LIMIT);
    if (!bytes) return std::nullopt;
    auto metadata = read_saved_cache_metadata(*bytes);
    if (!metadata) return std::nullopt;
    // The folder's present name is a random one, so the old name is worked out again from the two
    // digests in the metadata, just as it was when the entry was committed.
    return cache_entry_name(metadata->originalSha256, metadata->contentSha256);
}

}  // namespace

// Goes by the status time, unlike tidy_cache_staging: a rename leaves the modification time of the
// moved folder's contents alone, so that time would tell when the entry was written and not when
// it was moved aside.
void tidy_cache_backups(const std::string& path_folder, std::chrono::seconds min_age) {
    auto entries = platform::list_dir(path_folder);
    if (!entries) return;
    auto now = std::chrono::system_clock::now();
    for (const auto& entry : *entries) {
        if (!entry.name.starts_with(".corrupt-") || entry.kind != FileKind::Directory) continue;
        std::string backup = docpath::join(path_folder, entry.name);
        // The move aside changed the folder's status time: that is its age.
        auto info = platform::stat_nofollow(backup);
        if (!info || info->kind != FileKind::Directory) continue;
        auto moved_at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info->ctime_ns)));
        if (now - moved_at < min_age) continue;
        // A crash between the move aside and the rename can leave the backup
        // as the only copy of its entry, which another source's record may
        // still name: such a backup goes back into place instead.
        if (auto entry = backup_entry_name(backup)) {
            std::string original = docpath::join(path_folder, *entry);
            // The first test skips the rename when an entry is already there; the rename itself
            // refuses to overwrite one that appears just after the test. A backup that went back
            // is skipped, and the others are removed below.
            if (!platform::stat_nofollow(original) && platform::rename_noreplace(backup, original)) continue;
        }
        if (auto removed = platform::remove_tree(backup); !removed) report_leftover(backup, removed.error().text);
    }
}

// Gives nothing for any failure, with no reason attached, for callers that are merely trying a
// file. The size is tested before and after reading, since the file may grow in between.
std::optional<std::string> read_cache_candidate_file(const std::string& path, std::uint64_t limit) {
    auto info = platform::stat_nofollow(path);
    if (!info || info->kind != FileKind::Regular || info->size > limit) return std::nullopt;
    auto bytes = platform::read_regular_capped(path, limit + 1);
    if (!bytes || bytes->size() > limit) return std::nullopt;
    return std::move(*bytes);
}

// Does the same first checks as read_cache_candidate_file but says what went wrong. It looks at
// the path and not at an open file, so the reader below still caps what it reads.
Status check_cache_file(const std::string& path, std::uint64_t limit) {
    auto info = platform::stat_nofollow(path);
    if (!info) return fail(fmt::format("File cache non disponibile: {}", info.error().text));
    if (info->kind != FileKind::Regular || info->size > limit) return fail("File cache non sicuro o troppo grande");
    return {};
}

// Each step relies on the one before: the path must have the expected shape, the metadata must
// agree with the caller's values, the entry's name must follow from the metadata's digests, and
// the text must have the digest that the metadata gives. The first mismatch ends the call with its
// own message.
Result<std::string> read_cached_document_text(const std::string& cache_root, const std::string& original_path,
                                              const std::string& original_sha256,
                                              const std::string& cached_text_path) {
    if (!docpath::is_absolute(cache_root) || !docpath::is_absolute(original_path) ||
        !docpath::is_absolute(cached_text_path) || !is_hex_digest(original_sha256, true))
        return fail("Parametri di recupero cache non validi");
    auto ext = docpath::extension(original_path);
    if (!ext || !is_valid_utf8(*ext) || !docpath::is_docx_extension(*ext)) return fail("Formato originale non DOCX");
    if (!is_valid_utf8(original_path)) return fail("Percorso originale non UTF-8");
    std::string entry = docpath::parent(cached_text_path);
    if (entry.empty()) return fail("Percorso TXT senza directory");
    std::string v1 = docpath::join(cache_root, "v1");
    std::string path_folder = cache_path_folder(cache_root, original_path);
    std::string entry_parent = docpath::parent(entry);
    // The path has to read cache root, "v1", hash of the original path, entry, "content.txt". The
    // hash is computed from the caller's path, so an entry that belongs to another document is
    // refused here.
    if (docpath::file_name(cached_text_path) != "content.txt" || entry_parent.empty() ||
        !docpath::same_path(entry_parent, path_folder))
        return fail("TXT esterno alla struttura cache prevista");
    // Goes from the cache root down to the entry without following links, so a symbolic link at
    // one of these four levels is refused even if it leads to a folder.
    for (const auto& folder : {cache_root, v1, path_folder, entry}) {
        auto info = platform::stat_nofollow(folder);
        if (!info) return fail(fmt::format("Directory cache non disponibile: {}", info.error().text));
        if (info->kind != FileKind::Directory) return fail("Directory cache non sicura");
    }

    std::string metadata_path = docpath::join(entry, "metadata.json");
    if (auto checked = check_cache_file(metadata_path, METADATA_LIMIT); !checked) return fail(checked.error());
    auto metadata_file = platform::open_regular_read(metadata_path);
    if (!metadata_file) return fail(fmt::format("Apertura metadati cache: {}", metadata_file.error().text));
    auto metadata_bytes = metadata_file->read_capped(METADATA_LIMIT + 1);
    if (!metadata_bytes) return fail(fmt::format("Lettura metadati cache: {}", metadata_bytes.error().text));
    if (metadata_bytes->size() > METADATA_LIMIT) return fail("Metadati cache troppo grandi");
    auto metadata = read_saved_cache_metadata(*metadata_bytes);
    if (!metadata) return fail(fmt::format("Metadati cache non validi: {}", metadata.error()));
    // Path and digest are compared with the caller's values, since well-formed metadata could
    // still describe another version of the document.
    bool coherent = metadata->schemaVersion == 1 && metadata->originalFormat == "docx" &&
                    metadata->originalPath == original_path && metadata->originalSha256 == original_sha256 &&
                    metadata->originalBytes >= 1 && metadata->originalBytes <= DOCX_LIMIT &&
                    is_hex_digest(metadata->contentSha256, true);
    if (!coherent) return fail("Metadati cache incoerenti con il registro");
    // Ties the content digest to the folder name: metadata edited to fit a changed text would call
    // for a different name.
    if (docpath::file_name(entry) != cache_entry_name(metadata->originalSha256, metadata->contentSha256))
        return fail("Versione cache non corrispondente agli hash");

    if (auto checked = check_cache_file(cached_text_path, CACHED_TEXT_LIMIT); !checked) return fail(checked.error());
    auto text_file = platform::open_regular_read(cached_text_path);
    if (!text_file) return fail(fmt::format("Apertura TXT cache: {}", text_file.error().text));
    auto text = text_file->read_capped(CACHED_TEXT_LIMIT + 1);
    if (!text) return fail(fmt::format("Lettura TXT cache: {}", text.error().text));
    // The size test comes first, so a text that ran into the cap is refused without being hashed.
    if (text->size() > CACHED_TEXT_LIMIT || sha256_hex(*text) != metadata->contentSha256)
        return fail("TXT cache danneggiato o non corrispondente");
    if (!is_utf8(*text)) return fail("TXT cache non UTF-8");
    // A text of nothing but white space is an error even though its digest matches, so a caller
    // that gets a text has something to show.
    if (trim_unicode_space(*text).empty()) return fail("TXT cache vuoto");
    return std::move(*text);
}
