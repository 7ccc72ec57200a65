/*
 * Carries out the commands that import a DOCX, bind a source folder, list its registered documents
 * and recover them. Each command first checks its arguments and the file scope, then passes the
 * file work to await_job, and answers with JSON or with an error text. The three folder commands
 * share check_folder_command, which also supplies the cache root for the job. The JSON is built by
 * appending to one string: keys and punctuation are written directly, while text values go through
 * append_json_string, which has to do the escaping.
 */
#include "documents/document_commands.hpp"

#include <fmt/format.h>

#include "context/file_scope.hpp"
#include "documents/docx_import.hpp"
#include "documents/folder_binding.hpp"
#include "documents/paths.hpp"
#include "documents/registered_documents.hpp"
#include "documents/registry.hpp"
#include "platform/file_ops.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace {

using platform::FileKind;

// Without a file scope nothing is allowed, so a missing scope refuses every path.
bool scope_allows(const AppHandle& app, const std::string& path) {
    return app.file_scope != nullptr && app.file_scope->is_path_allowed(path);
}

// Only forms the path from the local data folder; it creates nothing and does not check that the
// folder exists.
Result<std::string> cache_root_of(const AppHandle& app) {
    auto data = app.local_data_dir();
    if (!data) return fail(fmt::format("Directory dati non disponibile: {}", data.error()));
    return (*data / "orlume-cache").string();
}

// The texts of steps 4 to 7 of the folder commands, which differ by command.
struct FolderTexts {
    // This text and unresolved hold one "{}" for the system's error text. The other two are passed
    // on without formatting, so a placeholder in them would be shown as it is.
    const char* unavailable;
    const char* not_regular;
    const char* unresolved;
    const char* not_authorised;
};

constexpr FolderTexts BIND_TEXTS{"Cartella non disponibile: {}", "Il percorso non indica una directory regolare",
                                 "Verifica percorso cartella: {}", "Percorso effettivo fuori dalle cartelle autorizzate"};
constexpr FolderTexts LIST_TEXTS{"Cartella Orlume non disponibile: {}", "La fonte Orlume non e' una directory regolare",
                                 "Risoluzione cartella Orlume: {}", "Percorso effettivo della cartella non autorizzato"};
constexpr FolderTexts RECOVER_TEXTS{"Cartella Orlume non disponibile: {}", "Cartella Orlume non regolare",
                                    "Risoluzione cartella: {}", "Percorso effettivo non autorizzato"};

// The quick checks of a folder command; answers the cache root.
Result<std::string> check_folder_command(const AppHandle& app, const std::string& source_id,
                                         const std::string& folder, const FolderTexts& texts) {
    // The order matters: the tests on the text alone come first, then the scope, and only a path
    // inside the scope is looked up on disk. A caller thus learns nothing about whether a path
    // outside the scope exists.
    if (!is_valid_source_id(source_id)) return fail("ID fonte Orlume non valido");
    if (!docpath::is_absolute_dot_free(folder)) return fail("Percorso cartella Orlume non valido");
    if (!scope_allows(app, folder)) return fail("Cartella Orlume non autorizzata");
    auto info = platform::stat_nofollow(folder);
    // fmt::runtime is needed because the format text comes from a FolderTexts value and is not a
    // constant the compiler can check.
    if (!info) return fail(fmt::format(fmt::runtime(texts.unavailable), info.error().text));
    if (info->kind != FileKind::Directory) return fail(texts.not_regular);
    auto canonical = platform::canonicalize(folder);
    if (!canonical) return fail(fmt::format(fmt::runtime(texts.unresolved), canonical.error().text));
    // The scope is asked a second time, about the resolved path. If "/docs/a" is allowed but
    // resolves to "/private/a", the command goes on only when that path is allowed as well.
    if (!scope_allows(app, *canonical)) return fail(texts.not_authorised);
    return cache_root_of(app);
}

// Runs the job on the blocking pool. A job that did not complete fails with
// the command's phase name; a failure text of the job passes unchanged.
template <class T>
Result<T> await_job(AppHandle& app, const char* interrupted, std::function<Result<T>()> job) {
    // There are two layers of result: the outer one tells whether the pool completed the job, the
    // inner one is the job's own answer. The explicit return type wraps the inner result as a
    // value, so a job that fails by its own account still counts as completed.
    auto outcome = run_blocking_job<Result<T>>(app, [job = std::move(job)]() -> Result<Result<T>> { return job(); });
    if (!outcome) return fail(fmt::format(fmt::runtime(interrupted), outcome.error()));
    // Hands over the inner result whole, whether it holds a value or an error.
    return std::move(*outcome);
}

// Writes the members without braces or a leading comma, so the caller can open the object and add
// members of its own after them.
void append_record_fields(std::string& out, const DocumentRecord& record) {
    out += "\"schemaVersion\":";
    out += std::to_string(record.schemaVersion);
    const std::pair<const char*, const std::string*> fields[] = {
        {"documentId", &record.documentId},         {"sourceId", &record.sourceId},
        {"originalPath", &record.originalPath},     {"cachedTextPath", &record.cachedTextPath},
        {"originalSha256", &record.originalSha256},
    };
    for (const auto& [key, value] : fields) {
        out += ",\"";
        out += key;
        out += "\":";
        json_record::append_json_string(out, *value);
    }
}

}  // namespace

Result<std::string> docx_import_answer(const DocxImportResult& result) {
    // The stored texts are UTF-8 by construction; only the cache path, built
    // from the data folder, can hold other bytes.
    for (const std::string* text : {&result.cachedTextPath, &result.originalPath, &result.sourceId})
        if (!is_valid_utf8(*text)) return fail("path contains invalid UTF-8 characters");
    std::string out;
    // An estimate that avoids repeated growth: the text, a sixteenth more for escapes, and 512
    // bytes for the other fields. For 1,600,000 bytes it reserves 1,700,512; a longer answer still
    // fits, as the string grows.
    out.reserve(result.text.size() + result.text.size() / 16 + 512);
    out += "{\"text\":";
    json_record::append_json_string(out, result.text);
    out += ",\"cachedTextPath\":";
    json_record::append_json_string(out, result.cachedTextPath);
    out += result.cacheHit ? ",\"cacheHit\":true" : ",\"cacheHit\":false";
    const std::pair<const char*, const std::string*> fields[] = {
        {"documentId", &result.documentId},
        {"sourceId", &result.sourceId},
        {"originalPath", &result.originalPath},
        {"originalSha256", &result.originalSha256},
    };
    for (const auto& [key, value] : fields) {
        out += ",\"";
        out += key;
        out += "\":";
        json_record::append_json_string(out, *value);
    }
    out += '}';
    return out;
}

std::string document_records_answer(const std::vector<DocumentRecord>& records) {
    std::string out = "[";
    for (const auto& record : records) {
        // A length of 1 means that only "[" has been written, so the first record gets no comma.
        // An empty list gives "[]".
        if (out.size() > 1) out += ',';
        out += '{';
        append_record_fields(out, record);
        out += '}';
    }
    out += ']';
    return out;
}

std::string recovered_documents_answer(const std::vector<RecoveredDocument>& documents) {
    // The texts can be large: they are escaped straight into the answer.
    std::size_t size = 2;
    // Each document counts its text plus a sixteenth for escapes and 1024 bytes for the other
    // fields, so a text of 16,000 bytes adds 18,024. One without a text adds only the 1024.
    for (const auto& document : documents) size += (document.text ? document.text->size() * 17 / 16 : 0) + 1024;
    std::string out;
    out.reserve(size);
    out += '[';
    for (const auto& document : documents) {
        if (out.size() > 1) out += ',';
        out += '{';
        append_record_fields(out, document.record);
        out += ",\"text\":";
        // An absent text is written as null and an empty one as "", so the reader can tell them
        // apart. The same holds for cacheError below.
        if (document.text) json_record::append_json_string(out, *document.text);
        else out += "null";
        out += ",\"cacheError\":";
        if (document.cache_error) json_record::append_json_string(out, *document.cache_error);
        else out += "null";
        out += ",\"originalStatus\":";
        json_record::append_json_string(out, document.original_status);
        out += '}';
    }
    out += ']';
    return out;
}

Result<std::string> import_docx_for_orlume(AppHandle& app, const std::string& path, const std::string& source_id) {
    if (!is_valid_source_id(source_id)) return fail("ID fonte Orlume non valido");
    // A NUL would let "x.zip\0.docx" pass the extension check and reach the
    // system as "x.zip".
    if (docpath::has_nul(path)) return fail("Percorso DOCX non valido");
    if (!docpath::is_absolute(path)) return fail("Percorso DOCX non assoluto");
    // The extension may be absent, so it is tested before it is read; a path without one gets the
    // same answer as a wrong format.
    auto ext = docpath::extension(path);
    if (!ext || !docpath::is_docx_extension(*ext)) return fail("Formato non supportato: richiesto DOCX");
    if (!scope_allows(app, path)) return fail("Documento fuori dalle cartelle autorizzate");
    auto root = cache_root_of(app);
    if (!root) return fail(root.error());
    // The answer is written inside the job, while the import still holds its
    // share of the memory budget: the text and its JSON form are the largest
    // things an import holds at the end.
    return await_job<std::string>(app, "Importazione interrotta: {}", [root = *root, source_id, path] {
        // Declared before result so that it is destroyed after it: the lease is still held while
        // the answer is built and the imported text is freed.
        ImportBudget::Lease memory;
        auto result = run_docx_import(root, source_id, path, &memory);
        // Both returns must have the same type for the lambda's return type to be deduced, hence
        // the explicit Result<std::string>.
        if (!result) return Result<std::string>(fail(std::move(result.error())));
        return docx_import_answer(*result);
    });
}

Result<std::string> bind_orlume_source_folder(AppHandle& app, const std::string& source_id,
                                              const std::string& folder_path) {
    auto root = check_folder_command(app, source_id, folder_path, BIND_TEXTS);
    if (!root) return fail(root.error());
    auto binding = await_job<OrlumeFolderBinding>(app, "Associazione interrotta: {}", [root = *root, source_id,
                                                                                       folder_path] {
        return bind_source_folder(root, source_id, folder_path);
    });
    if (!binding) return fail(binding.error());
    // The answer is taken from the binding the job returned, not from the arguments. The version
    // is a number and is written without quotes.
    std::string out = "{\"schemaVersion\":" + std::to_string(binding->schemaVersion) + ",\"sourceId\":";
    json_record::append_json_string(out, binding->sourceId);
    out += ",\"folderPath\":";
    json_record::append_json_string(out, binding->folderPath);
    out += '}';
    return out;
}

Result<std::string> list_registered_docx_for_orlume(AppHandle& app, const std::string& source_id,
                                                    const std::string& folder_path) {
    auto root = check_folder_command(app, source_id, folder_path, LIST_TEXTS);
    if (!root) return fail(root.error());
    // The job's result is turned into JSON here, after the pool has finished; only the import
    // writes its answer inside the job.
    auto records = await_job<std::vector<DocumentRecord>>(
        app, "Lettura registro interrotta: {}",
        [root = *root, source_id, folder_path] { return resolve_bound_folder_records(root, source_id, folder_path); });
    if (!records) return fail(records.error());
    return document_records_answer(*records);
}

Result<std::string> recover_registered_docx_for_orlume(AppHandle& app, const std::string& source_id,
                                                       const std::string& folder_path) {
    auto root = check_folder_command(app, source_id, folder_path, RECOVER_TEXTS);
    if (!root) return fail(root.error());
    // Takes the same path as the listing command, but each answer element also carries the
    // document's text, its cache error and the status of the original.
    auto documents = await_job<std::vector<RecoveredDocument>>(
        app, "Recupero DOCX interrotto: {}",
        [root = *root, source_id, folder_path] { return recover_registered_documents(root, source_id, folder_path); });
    if (!documents) return fail(documents.error());
    return recovered_documents_answer(*documents);
}
