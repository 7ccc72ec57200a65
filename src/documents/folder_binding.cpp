/*
 * Keeps one small JSON record per source id, naming the folder that id belongs to. A new binding
 * is made by resolving the folder to its canonical form, then, under the registry lock, looking
 * for an existing record, checking the source's registered documents against the folder and
 * writing the record through a temporary file. Reads and binds share one reader, which reports "no
 * record" apart from "a record that cannot be used", because only the first lets a new one be
 * written.
 */
#include "documents/folder_binding.hpp"

#include <fmt/format.h>

#include "documents/paths.hpp"
#include "documents/registry.hpp"
#include "platform/file_ops.hpp"
#include "util/json_record.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace {

using platform::FileKind;

// read_binding_json fetches the values by position, so the order and types of these rows must
// match its indexes 0, 1 and 2.
constexpr json_record::FieldSpec BINDING_FIELDS[] = {
    {"schemaVersion", json_record::FieldType::U32},
    {"sourceId", json_record::FieldType::String},
    {"folderPath", json_record::FieldType::String},
};

std::string binding_dir(const std::string& cache_root) {
    return docpath::join(registry_dir(cache_root), "source-folders-v1");
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const OrlumeFolderBinding& binding) {
    nlohmann::ordered_json out;
    out["schemaVersion"] = binding.schemaVersion;
    out["sourceId"] = binding.sourceId;
    out["folderPath"] = binding.folderPath;
    return out;
}

// Hashing gives a file name that is valid whatever characters the id holds. The name cannot be
// turned back into the id, so the record carries the id too.
std::string binding_file_path(const std::string& cache_root, const std::string& source_id) {
    return docpath::join(binding_dir(cache_root), sha256_hex(source_id) + ".json");
}

Result<std::string> write_binding_json(const OrlumeFolderBinding& binding) {
    return json_record::write_pretty(to_ordered_json(binding));
}

Result<OrlumeFolderBinding> read_binding_json(std::string_view bytes) {
    auto values = json_record::read(bytes, "struct OrlumeFolderBinding", BINDING_FIELDS);
    if (!values) return fail(values.error());
    OrlumeFolderBinding binding;
    // The reader hands integers over as 64-bit values; the narrowing relies on row 0 being
    // declared U32.
    binding.schemaVersion = static_cast<std::uint32_t>(std::get<std::uint64_t>((*values)[0]));
    binding.sourceId = std::move(std::get<std::string>((*values)[1]));
    binding.folderPath = std::move(std::get<std::string>((*values)[2]));
    return binding;
}

// A reader finds either no record or a complete one, since the final name appears only by the
// rename. On failure the temporary file may remain, and removing it is the caller's part.
Status write_binding_file(const std::string& temporary_path, const std::string& binding_path,
                          const std::string& bytes) {
    auto file = platform::create_new(temporary_path);
    if (!file) return fail(fmt::format("Creazione associazione: {}", file.error().text));
    if (auto put = file->write_all(bytes); !put) return fail(fmt::format("Scrittura associazione: {}", put.error().text));
    // The bytes must be on disk before the rename, or a power cut could leave the final name on an
    // empty or partial file.
    if (auto synced = file->sync(); !synced)
        return fail(fmt::format("Sincronizzazione associazione: {}", synced.error().text));
    // The rename would overwrite an existing record, so the rule that a binding is never replaced
    // rests on the caller's check under the lock.
    if (auto renamed = platform::rename_replace(temporary_path, binding_path); !renamed)
        return fail(fmt::format("Finalizzazione associazione: {}", renamed.error().text));
    // The rename survives a power cut only once its folder is synced.
    (void)platform::sync_dir(docpath::parent(binding_path));
    return {};
}

Result<std::optional<OrlumeFolderBinding>> read_source_binding(const std::string& cache_root,
                                                               const std::string& source_id) {
    using Answer = std::optional<OrlumeFolderBinding>;
    std::string path = binding_file_path(cache_root, source_id);
    // The folder is checked separately because the look at the file below covers only the last
    // component of its path; a link in place of the folder would be followed.
    auto folder = platform::stat_nofollow(binding_dir(cache_root));
    if (!folder) {
        if (folder.error().not_found()) return Answer{};
        return fail(fmt::format("Verifica associazioni: {}", folder.error().text));
    }
    if (folder->kind != FileKind::Directory) return fail("Directory associazioni non sicura");
    auto info = platform::stat_nofollow(path);
    if (!info) {
        if (info.error().not_found()) return Answer{};
        return fail(fmt::format("Lettura associazione: {}", info.error().text));
    }
    if (info->kind != FileKind::Regular || info->size > BINDING_LIMIT) return fail("Associazione fonte non sicura");
    // The cap is 8,193 bytes, one over the limit, so a file that grew after the size check can be
    // told from one of exactly 8,192 bytes, which is accepted.
    auto bytes = platform::read_regular_capped(path, BINDING_LIMIT + 1);
    if (!bytes) return fail(fmt::format("Lettura associazione fonte: {}", bytes.error().text));
    if (bytes->size() > BINDING_LIMIT) return fail("Associazione fonte troppo grande");
    auto binding = read_binding_json(*bytes);
    if (!binding) return fail(fmt::format("Associazione fonte non valida: {}", binding.error()));
    // Comparing the id ties the content to the file name: a record copied to another id's name is
    // refused here.
    if (binding->schemaVersion != 1 || binding->sourceId != source_id || !docpath::is_absolute(binding->folderPath))
        return fail("Associazione fonte incoerente");
    return Answer(std::move(*binding));
}

Result<std::optional<OrlumeFolderBinding>> lookup_source_binding(const std::string& cache_root,
                                                                 const std::string& source_id) {
    if (!is_valid_source_id(source_id)) return fail("ID fonte Orlume non valido");
    // Held until the return, so the read is covered. bind_source_folder calls read_source_binding
    // directly because it already holds this lock.
    auto lock = lock_registry(cache_root);
    if (!lock) return fail(lock.error());
    return read_source_binding(cache_root, source_id);
}

// Binding the same folder again returns the stored record and writes nothing; a different folder
// is an error.
Result<OrlumeFolderBinding> bind_source_folder(const std::string& cache_root, const std::string& source_id,
                                               const std::string& folder) {
    if (!is_valid_source_id(source_id)) return fail("ID fonte Orlume non valido");
    if (!docpath::is_absolute_dot_free(folder)) return fail("Percorso cartella non valido");
    // This has to come before canonicalize, which would resolve a link and hide it. Only the last
    // component is judged: with "/link" pointing to "/data", the folder "/link/docs" passes and is
    // bound as "/data/docs".
    auto info = platform::stat_nofollow(folder);
    if (!info) return fail(fmt::format("Cartella non disponibile: {}", info.error().text));
    if (info->kind != FileKind::Directory) return fail("Cartella Orlume non regolare");
    auto canonical = platform::canonicalize(folder);
    if (!canonical) return fail(fmt::format("Verifica cartella: {}", canonical.error().text));
    if (!is_valid_utf8(*canonical)) return fail("Percorso cartella non UTF-8");

    // Held to the end, so two calls for the same id cannot both find no binding and both write
    // one.
    auto lock = lock_registry(cache_root);
    if (!lock) return fail(lock.error());
    auto existing = read_source_binding(cache_root, source_id);
    if (!existing) return fail(existing.error());
    if (*existing) {
        if ((*existing)->folderPath == *canonical) return **existing;
        return fail("Fonte gia' associata a un'altra cartella");
    }

    auto records = load_registry(cache_root);
    if (!records) return fail(records.error());
    // Documents may have been registered before the source was bound. Each of them must lie below
    // the folder twice over: by its stored path, and by its resolved path so that a link cannot
    // lead out.
    for (const auto& record : *records) {
        if (record.sourceId != source_id) continue;
        const auto& original = record.originalPath;
        if (!docpath::is_absolute_dot_free(original) || !docpath::starts_with(original, folder) ||
            docpath::same_path(original, folder))
            return fail("Record preesistente fuori dalla cartella Orlume");
        auto resolved = platform::canonicalize(original);
        if (!resolved) {
            // An original that is gone cannot be resolved; its stored path has already passed, so
            // it does not block the binding.
            if (resolved.error().not_found()) continue;
            return fail(fmt::format("Verifica originale preesistente: {}", resolved.error().text));
        }
        if (!docpath::starts_with(*resolved, *canonical)) return fail("Originale preesistente fuori dalla cartella");
    }

    OrlumeFolderBinding binding;
    binding.sourceId = source_id;
    binding.folderPath = *canonical;
    std::string dir = binding_dir(cache_root);
    if (auto made = platform::make_dirs(dir); !made)
        return fail(fmt::format("Creazione associazioni: {}", made.error().text));
    // The folder may not have existed when read_source_binding looked, so its kind is checked
    // again before anything is written into it.
    auto dir_info = platform::stat_nofollow(dir);
    if (!dir_info) return fail(fmt::format("Verifica directory: {}", dir_info.error().text));
    if (dir_info->kind != FileKind::Directory) return fail("Directory associazioni non sicura");
    // Being in the same folder keeps the rename within one file system, and the fresh UUID keeps
    // create_new from meeting an earlier attempt's file.
    std::string temporary = docpath::join(dir, fmt::format(".tmp-{}.part", new_uuid_v4()));
    auto bytes = write_binding_json(binding);
    if (!bytes) return fail(fmt::format("Serializzazione associazione: {}", bytes.error()));
    if (auto written = write_binding_file(temporary, binding_file_path(cache_root, source_id), *bytes); !written) {
        (void)platform::remove_file(temporary);
        return fail(written.error());
    }
    tidy_registry_leftovers(cache_root);
    return binding;
}
