/*
 * Keeps one JSON record per imported document in a folder and answers loads from a copy in memory
 * while the folder's identity and times stay the same. Callers take the registry lock, then load;
 * registration does both itself, then writes through a temporary file and renames. Loading is also
 * recovery: a backup whose record is gone is renamed back before the records are read. The copy in
 * memory is shared by the process under its own mutex, and a count of held locks tells a busy lock
 * of this process from one held elsewhere.
 */
#include "documents/registry.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "documents/paths.hpp"
#include "platform/file_lock.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace {

using platform::FileKind;

// The order matters: read_record_json takes the values by position, 0 to 5, so a field moved or
// inserted here must be moved there too. The names must match the keys written by to_ordered_json.
constexpr json_record::FieldSpec RECORD_FIELDS[] = {
    {"schemaVersion", json_record::FieldType::U32}, {"documentId", json_record::FieldType::String},
    {"sourceId", json_record::FieldType::String},   {"originalPath", json_record::FieldType::String},
    {"cachedTextPath", json_record::FieldType::String}, {"originalSha256", json_record::FieldType::String},
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for an empty text as well, so the caller has to check the length first, as is_uuid_text
// does with its 32.
bool is_hex_run(std::string_view text) { return std::all_of(text.begin(), text.end(), is_hex); }

// A UUID of any version in one of its four text forms, digits of either case.
bool is_uuid_text(std::string_view text) {
    // Wants hyphens at offsets 8, 13, 18 and 23 and hex digits elsewhere, which gives groups of 8,
    // 4, 4, 4 and 12 digits: 32 digits and 4 hyphens make the 36.
    auto hyphenated = [](std::string_view t) {
        if (t.size() != 36) return false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen ? t[i] != '-' : !is_hex(t[i])) return false;
        }
        return true;
    };
    if (text.size() == 32) return is_hex_run(text);
    if (text.size() == 36) return hyphenated(text);
    // 38 is the hyphenated form plus two braces; the 36 characters between them start at offset 1.
    if (text.size() == 38) return text.front() == '{' && text.back() == '}' && hyphenated(text.substr(1, 36));
    // 45 is the 9 characters of "urn:uuid:" plus the 36 of the hyphenated form. The prefix is
    // lowered by hand for ASCII letters, so "URN:UUID:" passes too and the locale plays no part.
    if (text.size() == 45) {
        std::string prefix(text.substr(0, 9));
        std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        return prefix == "urn:uuid:" && hyphenated(text.substr(9));
    }
    return false;
}

// Ids read from backups pass through here before they become part of a file name. What it accepts
// holds no slash, so the folder joined with the id and ".json" stays a direct child of the
// registry folder.
bool is_valid_document_id(std::string_view id) { return id.starts_with("doc-") && is_uuid_text(id.substr(4)); }

// A rename planned in phase 1 of load_registry and carried out in phase 2. Nothing on disk is
// touched until all backups have been read and judged, so a bad one stops the load before the
// first rename.
struct Restore {
    std::string backup;
    std::string record;
    std::string document_id;
    std::int64_t mtime_ns;
};

// ---------------------------------------------------------------------------
// The in-memory copy of the registry (see load_registry).

struct FolderStamp {
    // Device and inode show a folder that was deleted and made again under the same path. The
    // status time is kept beside the modification time because a program can set the latter back,
    // while the former moves on with that very change.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FolderStamp&) const = default;
};

FolderStamp stamp_of(const platform::FileInfo& info) {
    return FolderStamp{info.device, info.inode, info.mtime_ns, info.ctime_ns};
}

// True when every later change of the folder must give it other times: the
// clock that file-system times are taken from has moved past them (by two
// seconds when they are whole seconds, as on file systems that keep no
// finer times).
bool settled(const FolderStamp& stamp) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    constexpr std::int64_t SECOND = 1'000'000'000;
    // One time with a fraction is enough to show that the file system keeps finer times; both must
    // fall on whole seconds for the longer wait to apply.
    bool whole_seconds = stamp.mtime_ns % SECOND == 0 && stamp.ctime_ns % SECOND == 0;
    // With both times at 10 s, the stamp is settled once the clock is past 12 s. With the later
    // one at 10.5 s, any clock value above 10.5 s will do. The comparison is strict because a
    // change made in the same tick could carry the same time.
    return now_ns > std::max(stamp.mtime_ns, stamp.ctime_ns) + (whole_seconds ? 2 * SECOND : 0);
}

// A single slot: remembering a second cache root drops the first. The mutex guards all the other
// fields, and these mean something while `valid` is true.
struct RegistryMemo {
    std::mutex mutex;
    bool valid = false;
    std::string cache_root;
    FolderStamp stamp;
    std::vector<DocumentRecord> records;
};

// The local static is built on the first call, and the language makes that first call safe to race
// between threads.
RegistryMemo& registry_memo() {
    static RegistryMemo memo;
    return memo;
}

// Registry locks held by this process right now.
std::atomic<int> g_locks_held{0};

// Takes the memo's mutex itself, so it must not be called with that mutex held.
void forget_registry() {
    auto& memo = registry_memo();
    std::lock_guard lock(memo.mutex);
    memo.valid = false;
    memo.records = {};
}

// Keeps the records as the registry's state; the caller holds the registry
// lock and the records are what the folder holds now.
void remember_registry(const std::string& cache_root, const std::vector<DocumentRecord>& records) {
    // The folder's status is read after the records were, which is right just because the caller's
    // registry lock keeps other writers out in between. Without the lock, a change in that gap
    // would be stamped as already known.
    auto info = platform::stat_follow(registry_dir(cache_root));
    auto& memo = registry_memo();
    std::lock_guard lock(memo.mutex);
    // An unsettled stamp also throws away the older copy. This can happen right after a write; the
    // next load then reads the disk and tries again to remember, by which time the stamp may have
    // settled.
    if (!info || !settled(stamp_of(*info))) {
        memo.valid = false;
        memo.records = {};
        return;
    }
    memo.valid = true;
    memo.cache_root = cache_root;
    memo.stamp = stamp_of(*info);
    memo.records = records;
}

// Root and stamp must both match. The result is a copy made under the mutex, so register_document
// can change its list without touching the memo or racing with other threads.
std::optional<std::vector<DocumentRecord>> remembered_registry(const std::string& cache_root,
                                                               const FolderStamp& stamp) {
    auto& memo = registry_memo();
    std::lock_guard lock(memo.mutex);
    if (!memo.valid || memo.cache_root != cache_root || !(memo.stamp == stamp)) return std::nullopt;
    return memo.records;
}

bool is_leftover_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The strict size test asks for at least one character between prefix and suffix and keeps the
    // two from overlapping: ".tmp-.part" has 10 characters, 5 and 5, and does not match, while
    // ".tmp-a.part" does.
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

}  // namespace

// The file must already be locked when it gets here. The count goes up once per lock and comes
// down in release().
RegistryLock::RegistryLock(platform::File file) : m_file(std::move(file)), m_held(true) { ++g_locks_held; }

// The lock changes hands without touching the count. Clearing the other object's flag keeps its
// destructor from counting the same lock down a second time.
RegistryLock::RegistryLock(RegistryLock&& other) noexcept : m_file(std::move(other.m_file)), m_held(other.m_held) {
    other.m_held = false;
}

RegistryLock& RegistryLock::operator=(RegistryLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the new one is taken over. The self-assignment
        // test above is needed because otherwise this call would drop the very lock being moved.
        release();
        m_file = std::move(other.m_file);
        m_held = other.m_held;
        other.m_held = false;
    }
    return *this;
}

RegistryLock::~RegistryLock() { release(); }

// Closing the file is what gives the lock up. The flag makes a second call do nothing, so the
// count drops once per lock however often an object is moved.
void RegistryLock::release() {
    if (!m_held) return;
    m_file.close();
    m_held = false;
    --g_locks_held;
}

// ordered_json keeps the order of insertion, so the fields appear in the file in the order of
// these lines.
nlohmann::ordered_json to_ordered_json(const DocumentRecord& record) {
    nlohmann::ordered_json out;
    out["schemaVersion"] = record.schemaVersion;
    out["documentId"] = record.documentId;
    out["sourceId"] = record.sourceId;
    out["originalPath"] = record.originalPath;
    out["cachedTextPath"] = record.cachedTextPath;
    out["originalSha256"] = record.originalSha256;
    return out;
}

std::string registry_dir(const std::string& cache_root) { return docpath::join(cache_root, "registry-v1"); }

bool is_valid_source_id(std::string_view source_id) {
    // The limit counts bytes, not characters: 256 ASCII letters pass, 129 letters of two bytes
    // each make 258 and do not.
    return source_id.size() <= 256 && !trim_unicode_space(source_id).empty();
}

bool is_hex_digest(std::string_view text, bool lower_only) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [lower_only](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
    });
}

Result<std::string> write_record_json(const DocumentRecord& record) {
    return json_record::write_pretty(to_ordered_json(record));
}

// Checks the shape of the record and nothing more: schema version, ids, digests and paths are
// judged by the callers, and load_registry asks more of a backup than of an active record.
Result<DocumentRecord> read_record_json(std::string_view bytes) {
    auto values = json_record::read(bytes, "struct DocumentRecord", RECORD_FIELDS);
    if (!values) return fail(values.error());
    auto& v = *values;
    DocumentRecord record;
    // The U32 field is fetched from the 64-bit alternative of the variant and narrowed here.
    record.schemaVersion = static_cast<std::uint32_t>(std::get<std::uint64_t>(v[0]));
    record.documentId = std::move(std::get<std::string>(v[1]));
    record.sourceId = std::move(std::get<std::string>(v[2]));
    record.originalPath = std::move(std::get<std::string>(v[3]));
    record.cachedTextPath = std::move(std::get<std::string>(v[4]));
    record.originalSha256 = std::move(std::get<std::string>(v[5]));
    return record;
}

std::string new_document_id() { return "doc-" + new_uuid_v4(); }

// Makes the registry folder first, since the lock file lives inside it. The lock is tried without
// waiting and only then waited for, because the failed try is the one moment at which another
// holder can be noticed.
Result<RegistryLock> lock_registry(const std::string& cache_root) {
    std::string folder = registry_dir(cache_root);
    if (auto made = platform::make_dirs(folder); !made)
        return fail(fmt::format("Creazione directory registro: {}", made.error().text));
    // The lock file must be a regular file: a link at its name, a folder, a
    // FIFO or a device is refused before anything waits on it.
    auto file = platform::open_lock_file(docpath::join(folder, ".registry.lock"));
    if (!file) {
        int code = file.error().code;
        if (code == EISDIR || code == ELOOP || code == EINVAL) return fail("File di blocco registro non valido");
        return fail(fmt::format("Apertura lock registro: {}", file.error().text));
    }
    // Two answers in one: no value means that the attempt itself failed, while a false value means
    // that the lock is held by someone.
    auto free = platform::try_lock_exclusive(*file);
    if (!free) return fail(fmt::format("Blocco registro fallito: {}", free.error().text));
    if (!*free) {
        // Held, and by no job of this process: another process is at work
        // on the registry, so the copy in memory is read again.
        if (g_locks_held.load() == 0) forget_registry();
        if (auto locked = platform::lock_exclusive(*file); !locked)
            return fail(fmt::format("Blocco registro fallito: {}", locked.error().text));
    }
    // The open file moves into the returned object; the lock lasts as long as that object, so a
    // caller that discards the result is unlocked at once.
    return RegistryLock(std::move(*file));
}

// Gives the records sorted by document id. It is all or nothing: one unreadable or incoherent
// record, or one bad backup, fails the whole load instead of being left out of the list.
Result<std::vector<DocumentRecord>> load_registry(const std::string& cache_root) {
    std::string folder = registry_dir(cache_root);
    auto folder_info = platform::stat_follow(folder);
    // A folder that cannot be examined counts as an empty registry, which is the normal state
    // before the first registration.
    if (!folder_info) return std::vector<DocumentRecord>{};
    // A hit skips recovery as well as reading. A backup that lost its record got there by a rename
    // in this folder, which would have changed the stamp.
    if (auto remembered = remembered_registry(cache_root, stamp_of(*folder_info))) return std::move(*remembered);

    // Phase 1: orphaned backups whose record file is missing.
    auto listing = platform::list_dir(folder);
    if (!listing && listing.error().at_entry) return fail(fmt::format("Voce backup: {}", listing.error().text));
    if (!listing) return fail(fmt::format("Lettura backup registro: {}", listing.error().text));
    std::vector<Restore> restores;
    for (const auto& entry : *listing) {
        // From here on, a file with a backup's name has to be sound: anything wrong with it ends
        // the load.
        if (!is_valid_utf8(entry.name) || !entry.name.starts_with(".backup-") || !entry.name.ends_with(".bak"))
            continue;
        std::string backup = docpath::join(folder, entry.name);
        auto info = platform::stat_nofollow(backup);
        if (!info) return fail(fmt::format("Metadati backup: {}", info.error().text));
        // The status was taken without following links, so a symbolic link shows up as its own
        // kind and is refused here.
        if (info->kind != FileKind::Regular || info->size > RECORD_LIMIT) return fail("Backup registro non sicuro");
        // Asking for one byte above the limit shows a file that grew after the size check: 65,536
        // bytes are accepted, and a 65,537th makes the next test fail.
        auto bytes = platform::read_regular_capped(backup, RECORD_LIMIT + 1);
        if (!bytes) return fail(fmt::format("Lettura backup: {}", bytes.error().text));
        if (bytes->size() > RECORD_LIMIT) return fail("Backup troppo grande");
        auto record = read_record_json(*bytes);
        if (!record) return fail(fmt::format("Backup non valido: {}", record.error()));
        // The id is checked for its form because it becomes the name of the record file that the
        // backup is renamed to.
        bool coherent = is_valid_document_id(record->documentId) && is_hex_digest(record->originalSha256, false) &&
                        record->schemaVersion == 1 && !trim_unicode_space(record->sourceId).empty() &&
                        docpath::is_absolute(record->originalPath) && docpath::is_absolute(record->cachedTextPath);
        if (!coherent) return fail("Backup con metadati incoerenti");
        std::string record_file = docpath::join(folder, record->documentId + ".json");
        auto active = platform::stat_nofollow(record_file);
        if (active) continue;  // its record exists again: the backup is left alone
        if (!active.error().not_found())
            return fail(fmt::format("Verifica record attivo: {}", active.error().text));
        // Two backups of one document happen when a replacement crashed before
        // removing its backup and a later one crashed between its renames.
        // The newest holds the last content that was in place; the older ones
        // stay on disk beside the restored record.
        auto same = std::find_if(restores.begin(), restores.end(),
                                 [&](const Restore& r) { return r.document_id == record->documentId; });
        // Candidates for one document are compared by modification time, then by path when the
        // times are equal, so the result does not depend on the order of the listing. Times 100,
        // 300 and 200 leave the one with 300.
        Restore candidate{backup, record_file, record->documentId, info->mtime_ns};
        if (same == restores.end()) {
            restores.push_back(std::move(candidate));
        } else if (std::tie(candidate.mtime_ns, candidate.backup) > std::tie(same->mtime_ns, same->backup)) {
            *same = std::move(candidate);
        }
    }

    // Phase 2: rename the chosen backups back.
    for (const auto& restore : restores) {
        // Looks once more just before the rename, because rename_replace would overwrite a record
        // that had appeared since phase 1.
        auto target = platform::stat_nofollow(restore.record);
        if (target) return fail("Registro modificato durante il recupero");
        if (!target.error().not_found()) return fail(fmt::format("Verifica destinazione: {}", target.error().text));
        if (auto renamed = platform::rename_replace(restore.backup, restore.record); !renamed)
            return fail(fmt::format("Ripristino registro fallito: {}", renamed.error().text));
    }
    // One sync covers all the renames. Its failure is ignored, as the records are in place either
    // way. The folder is then listed anew, since the first listing still has the backups under
    // their old names.
    if (!restores.empty()) (void)platform::sync_dir(folder);

    // Phase 3: the records. Each file is opened relative to the folder and
    // judged by the status of the opened file, which is the file that is read.
    auto entries = platform::list_dir(folder);
    if (!entries && entries.error().at_entry) return fail(fmt::format("Voce registro: {}", entries.error().text));
    if (!entries) return fail(fmt::format("Lettura registro: {}", entries.error().text));
    auto dir = platform::open_dir(folder);
    if (!dir) return fail(fmt::format("Lettura registro: {}", dir.error().text));
    std::vector<DocumentRecord> records;
    records.reserve(entries->size());
    for (const auto& entry : *entries) {
        // Entries of other kinds go on to be opened, where the status of the open file decides.
        if (entry.kind == FileKind::Directory || entry.kind == FileKind::Symlink) continue;
        // Leaves out the lock file, temporary files and backups, none of which end in ".json".
        if (docpath::extension(entry.name) != std::optional<std::string_view>("json")) continue;
        auto file = platform::open_read_nofollow_at(*dir, entry.name);
        // A record that vanished since the listing has no status; one that is
        // there but cannot be opened is a failed read.
        if (!file && file.error().code != ENOENT) return fail(fmt::format("Lettura record: {}", file.error().text));
        if (!file) return fail(fmt::format("Metadati registro: {}", file.error().text));
        auto info = file->info();
        if (!info) return fail(fmt::format("Metadati registro: {}", info.error().text));
        if (info->size > RECORD_LIMIT) return fail("Record registro troppo grande");
        if (info->kind != FileKind::Regular)
            return fail(fmt::format("Lettura record: {}", platform::io_error(EINVAL).text));
        auto bytes = file->read_capped(RECORD_LIMIT + 1, info->size);
        if (!bytes) return fail(fmt::format("Lettura record: {}", bytes.error().text));
        if (bytes->size() > RECORD_LIMIT) return fail("Record registro troppo grande");
        auto record = read_record_json(*bytes);
        if (!record) return fail(fmt::format("Record non valido: {}", record.error()));
        // The name must repeat the id inside. As a folder cannot hold two entries of one name,
        // this also keeps ids unique in the list.
        if (record->schemaVersion != 1 || entry.name != record->documentId + ".json")
            return fail("Record registro incoerente");
        records.push_back(std::move(*record));
    }
    // register_document relies on this order when it inserts a new record with a binary search.
    std::stable_sort(records.begin(), records.end(),
                     [](const DocumentRecord& a, const DocumentRecord& b) { return a.documentId < b.documentId; });
    // Comes after the phase 2 renames, so the stamp already includes them.
    remember_registry(cache_root, records);
    return records;
}

// Works as far as it can and reports nothing: a file that cannot be listed, read or removed is
// left for a later call.
void tidy_registry_leftovers(const std::string& cache_root) {
    std::string folder = registry_dir(cache_root);
    if (auto entries = platform::list_dir(folder)) {
        for (const auto& entry : *entries) {
            if (entry.kind == FileKind::Directory) continue;
            std::string path = docpath::join(folder, entry.name);
            if (is_leftover_name(entry.name, ".tmp-", ".part")) {
                (void)platform::remove_file(path);
                continue;
            }
            if (!is_leftover_name(entry.name, ".backup-", ".bak") || entry.kind != FileKind::Regular) continue;
            auto bytes = platform::read_regular_capped(path, RECORD_LIMIT + 1);
            if (!bytes || bytes->size() > RECORD_LIMIT) continue;
            auto record = read_record_json(*bytes);
            // An unreadable backup stays on disk, since without a proper id there is no telling
            // which record file to look for.
            if (!record || !is_valid_document_id(record->documentId)) continue;
            if (platform::stat_nofollow(docpath::join(folder, record->documentId + ".json")))
                (void)platform::remove_file(path);
        }
    }
    // In this subfolder just the temporary files are removed; backups are looked for in the
    // registry folder alone.
    std::string bindings = docpath::join(folder, "source-folders-v1");
    if (auto entries = platform::list_dir(bindings)) {
        for (const auto& entry : *entries)
            if (entry.kind != FileKind::Directory && is_leftover_name(entry.name, ".tmp-", ".part"))
                (void)platform::remove_file(docpath::join(bindings, entry.name));
    }
}

// A registration is identified by source id and original path together. A known pair with the same
// digest and cached text returns its record unwritten, a known pair with other values is replaced
// under its old document id, and a new pair gets a new id.
Result<DocumentRecord> register_document(const std::string& cache_root, const std::string& source_id,
                                         const std::string& docx_path, const std::string& cached_text_path,
                                         const std::string& digest, const AfterRegistration& after_write) {
    // Checked before the lock is taken, so a hopeless call neither waits for it nor creates the
    // registry folder.
    auto cached = platform::stat_follow(cached_text_path);
    bool valid = !trim_unicode_space(source_id).empty() && docpath::is_absolute(docx_path) &&
                 !docpath::has_nul(docx_path) && docpath::is_absolute(cached_text_path) && cached &&
                 cached->kind == FileKind::Regular;
    if (!valid) return fail("Parametri registrazione non validi");
    if (!is_hex_digest(digest, false)) return fail("Hash originale non valido");
    if (!is_valid_utf8(docx_path)) return fail("Percorso originale non UTF-8");
    if (!is_valid_utf8(cached_text_path)) return fail("Percorso cache non UTF-8");

    auto lock = lock_registry(cache_root);
    if (!lock) return fail(lock.error());
    auto records = load_registry(cache_root);
    if (!records) return fail(records.error());
    // Checked again under the lock: another import's tidying of the cache,
    // which runs under the lock too, may have removed the entry since.
    if (auto still = platform::stat_follow(cached_text_path); !still || still->kind != FileKind::Regular)
        return fail("Parametri registrazione non validi");

    // Points into *records, so the vector must not grow while it is in use. The insertion below
    // happens just when nothing was found.
    DocumentRecord* found = nullptr;
    for (auto& record : *records) {
        if (record.sourceId == source_id && record.originalPath == docx_path) {
            found = &record;
            break;
        }
    }
    // Nothing is written on this path, so the callback is not run and leftovers are not tidied.
    if (found && found->originalSha256 == digest && found->cachedTextPath == cached_text_path) return *found;
    // What the registry holds once the record is written.
    auto written = [&](const DocumentRecord& record) {
        if (found) {
            *found = record;
        } else {
            // Keeps the list sorted without sorting again: with ids ending in a and c, one ending
            // in b lands at index 1. Replacing in place needs no such step, as the id does not
            // change.
            auto at = std::upper_bound(records->begin(), records->end(), record,
                                       [](const DocumentRecord& a, const DocumentRecord& b) {
                                           return a.documentId < b.documentId;
                                       });
            records->insert(at, record);
        }
        // The order counts. Tidying, and perhaps the callback, change the folder's times, so the
        // state is remembered last; stamped earlier, the copy would be out of date at once. The
        // callback runs with the registry lock held and must not take it again, or it would wait
        // for itself.
        tidy_registry_leftovers(cache_root);
        if (after_write) after_write(*records);
        remember_registry(cache_root, *records);
        return record;
    };

    std::string folder = registry_dir(cache_root);
    if (auto made = platform::make_dirs(folder); !made)
        return fail(fmt::format("Creazione registro: {}", made.error().text));

    DocumentRecord record;
    // A replaced record keeps its id, so whatever refers to the document by id still finds it.
    record.documentId = found ? found->documentId : new_document_id();
    record.sourceId = source_id;
    record.originalPath = docx_path;
    record.cachedTextPath = cached_text_path;
    record.originalSha256 = digest;
    std::string record_file = docpath::join(folder, record.documentId + ".json");
    // The temporary file sits in the same folder as the record, because a rename cannot cross file
    // systems.
    std::string temporary = docpath::join(folder, fmt::format(".tmp-{}.part", new_uuid_v4()));

    auto bytes = write_record_json(record);
    if (!bytes) return fail(fmt::format("Serializzazione registro: {}", bytes.error()));

    // The temporary file is synced before it is renamed, so a power cut can
    // never leave a zero-length record that would make every load fail. When
    // a record is replaced, its successor gets a strictly later modification
    // time, so that leftover backups of one document can be ordered.
    {
        // Gathers the steps into one status, so a failure at any of them reaches the single
        // cleanup below, after the file object has gone out of scope.
        auto written = [&]() -> platform::IoStatus {
            auto file = platform::create_truncate(temporary);
            if (!file) return std::unexpected(file.error());
            if (auto put = file->write_all(*bytes); !put) return put;
            if (found) {
                auto previous = platform::stat_nofollow(record_file);
                auto mine = file->info();
                // If the old record is stamped 500 and the new file also 500, the new one is set
                // to 501. This comes before the sync, so that the sync covers the time too.
                if (previous && mine && mine->mtime_ns <= previous->mtime_ns)
                    if (auto stamped = file->set_mtime(previous->mtime_ns + 1); !stamped) return stamped;
            }
            return file->sync();
        }();
        if (!written) {
            (void)platform::remove_file(temporary);
            return fail(fmt::format("Scrittura temporanea: {}", written.error().text));
        }
    }

    // A new document has no earlier file to protect, so a single rename finishes the job and no
    // backup is made.
    if (!found) {
        if (auto renamed = platform::rename_replace(temporary, record_file); !renamed) {
            (void)platform::remove_file(temporary);
            return fail(fmt::format("Finalizzazione registro: {}", renamed.error().text));
        }
        (void)platform::sync_dir(folder);
        return written(record);
    }

    std::string backup = docpath::join(folder, fmt::format(".backup-{}.bak", new_uuid_v4()));
    // If this rename fails, the old record is still in place and just the temporary file has to
    // go.
    if (auto moved = platform::rename_replace(record_file, backup); !moved) {
        (void)platform::remove_file(temporary);
        return fail(fmt::format("Backup registro precedente fallito: {}", moved.error().text));
    }
    if (auto renamed = platform::rename_replace(temporary, record_file); !renamed) {
        // Puts the old record back so that the registry is as it was before the call. Should that
        // fail too, the backup keeps its name, which the message gives, and the next load tries to
        // restore it.
        auto restored = platform::rename_replace(backup, record_file);
        (void)platform::remove_file(temporary);
        if (!restored) {
            std::string gap(22, ' ');
            return fail(fmt::format("Aggiornamento fallito: {};{}ripristino fallito: {};{}backup disponibile in {}",
                                    renamed.error().text, gap, restored.error().text, gap, backup));
        }
        return fail(fmt::format("Aggiornamento registro fallito: {}", renamed.error().text));
    }
    (void)platform::sync_dir(folder);
    // Failing to remove the backup does not undo the registration: the new record is already in
    // place, so this is a line on stderr and not an error.
    if (auto removed = platform::remove_file(backup); !removed) {
        std::string line = fmt::format("Backup registro residuo in {}: {}\n", backup, removed.error().text);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    return written(record);
}
