/*
 * Runs the document commands through the application's dispatcher against real files in a
 * temporary folder, and checks answers, failure texts and what is left on disk. The fixture points
 * XDG_DATA_HOME at that folder, so the cache and registry which the commands use can also be
 * inspected directly. A source must be bound to a folder before documents are imported for it, so
 * most tests begin with a bind. Listing and recovery then work from the records which the imports
 * left. Some tests also call the underlying jobs directly, to show that these hold their own
 * checks.
 */
#include "documents/document_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "context/file_scope.hpp"
#include "documents/docx_extract.hpp"
#include "documents/docx_import.hpp"
#include "documents/folder_binding.hpp"
#include "documents/paths.hpp"
#include "documents/registered_documents.hpp"
#include "fixtures/docx_builder.hpp"
#include "lib.hpp"
#include "model_runtime.hpp"
#include "documents/text_cache.hpp"
#include "temp_dir.hpp"
#include "util/sha256.hpp"

namespace {

using namespace docs_test;
using json = nlohmann::ordered_json;

std::string docpath_parent(const std::string& path) { return docpath::parent(path); }
std::string sha256_hex_of_file(const std::string& path) { return sha256_hex(read_file(path)); }

// The application as the commands see it: pools, a file scope with the
// temporary folder granted, and the local data folder inside it.
class DocumentCommands : public ::testing::Test {
protected:
    // The first member, because the paths below are built from it. It is also destroyed last, so
    // the folder is still there while the pools shut down.
    TempDir tmp;
    ThreadPool tasks{"docs-task", 2};
    ThreadPool blocking{"docs-blocking", 2};
    ManagedRuntime runtime;
    FileScope scope;
    AppHandle app;
    std::string granted = tmp / "granted";
    std::string docs = granted + "/docs";
    // Has to match the folder which the commands derive from XDG_DATA_HOME, set to tmp/data in
    // SetUp. Otherwise the helpers below would look at an empty place and their counts of 0 would
    // prove nothing.
    std::string root = tmp / "data/app.pexa.local/orlume-cache";

    // Empty when the variable was not set at all, so that TearDown removes it instead of leaving
    // it set to an empty text.
    std::optional<std::string> saved_data_home;

    void TearDown() override {
        if (saved_data_home) ::setenv("XDG_DATA_HOME", saved_data_home->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }

    void SetUp() override {
        if (const char* value = std::getenv("XDG_DATA_HOME")) saved_data_home = value;
        ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
        fs::create_directories(docs);
        fs::create_directories(tmp / "outside");
        // Only this tree is granted. The "outside" folder exists but stays out of scope until a
        // test grants it.
        scope.allow_folder(granted, true);
        app.tasks = &tasks;
        app.blocking = &blocking;
        app.runtime = &runtime;
        app.file_scope = &scope;
        app.emit = [](std::string_view, const std::string&) -> Status { return {}; };
    }

    // Turns the callback of the dispatcher into a plain return value: the job answers on a pool
    // thread and get blocks until then. The promise can be captured by reference because this
    // frame stays alive for as long as get is waiting.
    Result<std::string> call(std::string_view name, json args) {
        std::promise<Result<std::string>> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(dispatch_app_command(app, name, CallArgs{std::move(args), false},
                                         [&answer](Result<std::string> r) { answer.set_value(std::move(r)); }));
        return future.get();
    }
    Result<std::string> bind(const std::string& source, const std::string& folder) {
        return call("bind_orlume_source_folder", {{"sourceId", source}, {"folderPath", folder}});
    }
    Result<std::string> import(const std::string& path, const std::string& source = "k-1") {
        return call("import_docx_for_orlume", {{"path", path}, {"sourceId", source}});
    }
    // The registry is read under its own lock, as the commands do not know about this reader.
    std::size_t registered() {
        auto lock = lock_registry(root);
        return load_registry(root).value().size();
    }
    // Every staging folder left anywhere in the cache.
    int staging_folders() {
        int count = 0;
        std::error_code error;
        // With an error code, a missing v1 folder gives the end iterator instead of an exception,
        // so a cache that was never created counts as 0.
        for (auto it = fs::recursive_directory_iterator(root + "/v1", error); it != fs::recursive_directory_iterator(); ++it)
            count += it->path().filename().string().starts_with(".tmp-");
        return count;
    }
};

TEST_F(DocumentCommands, QuickChecksOfTheFolderCommands) {
    write_file(granted + "/file.txt", "x");
    fs::create_directory_symlink(docs, granted + "/link");
    // 256 characters is the longest accepted id; the case with one more must fail.
    const std::string long_id(256, 'k');
    struct Case {
        std::string source, folder;
        std::string bind, list, recover;  // expected prefix per command; "ok" = success
    };
    // The cases also fix the order of the checks. The overlong id comes with a relative folder and
    // still gets the id message, and a missing folder outside the grant is reported as not
    // authorized, which does not reveal whether it exists. A "." component is accepted where ".."
    // is not. A link to a good folder is refused, as is a plain file.
    const Case cases[] = {
        {"k-1", docs, "ok", "ok", "ok"},
        {long_id, docs, "ok", "ok", "ok"},
        {long_id + "k", "docs", "ID fonte Orlume non valido", "ID fonte Orlume non valido", "ID fonte Orlume non valido"},
        {"\t ", docs, "ID fonte Orlume non valido", "ID fonte Orlume non valido", "ID fonte Orlume non valido"},
        {"k-1", "granted/docs", "Percorso cartella Orlume non valido", "Percorso cartella Orlume non valido",
         "Percorso cartella Orlume non valido"},
        {"k-1", docs + "/../docs", "Percorso cartella Orlume non valido", "Percorso cartella Orlume non valido",
         "Percorso cartella Orlume non valido"},
        {"k-1", granted + "/./docs", "ok", "ok", "ok"},
        {"k-1", tmp / "outside/missing", "Cartella Orlume non autorizzata", "Cartella Orlume non autorizzata",
         "Cartella Orlume non autorizzata"},
        {"k-1", granted + "/missing", "Cartella non disponibile: ", "Cartella Orlume non disponibile: ",
         "Cartella Orlume non disponibile: "},
        {"k-1", granted + "/link", "Il percorso non indica una directory regolare",
         "La fonte Orlume non e' una directory regolare", "Cartella Orlume non regolare"},
        {"k-1", granted + "/file.txt", "Il percorso non indica una directory regolare",
         "La fonte Orlume non e' una directory regolare", "Cartella Orlume non regolare"},
        // A NUL would reach the system cut there, as the existing folder "docs".
        {"k-1", docs + std::string(1, '\0') + "/altro", "Percorso cartella Orlume non valido",
         "Percorso cartella Orlume non valido", "Percorso cartella Orlume non valido"},
        {"k-1", docs + std::string(1, '\0'), "Percorso cartella Orlume non valido", "Percorso cartella Orlume non valido",
         "Percorso cartella Orlume non valido"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " / " + c.source.substr(0, 8));
        // The bind comes first on purpose: in the good cases, listing needs the association which
        // it has just made.
        const std::pair<const char*, const std::string*> commands[] = {
            {"bind_orlume_source_folder", &c.bind},
            {"list_registered_docx_for_orlume", &c.list},
            {"recover_registered_docx_for_orlume", &c.recover},
        };
        for (const auto& [command, expected] : commands) {
            SCOPED_TRACE(command);
            auto answer = call(command, {{"sourceId", c.source}, {"folderPath", c.folder}});
            if (*expected == "ok") {
                EXPECT_TRUE(answer.has_value()) << answer.error();
            } else {
                ASSERT_FALSE(answer.has_value()) << *answer;
                EXPECT_TRUE(answer.error().starts_with(*expected)) << answer.error();
            }
        }
    }
    // Compared as text, so the order of the keys counts too, and the folder must come back as it
    // was given.
    EXPECT_EQ(*bind("k-9", docs), json({{"schemaVersion", 1}, {"sourceId", "k-9"}, {"folderPath", docs}}).dump());
    EXPECT_EQ(*call("list_registered_docx_for_orlume", {{"sourceId", "k-9"}, {"folderPath", docs}}), "[]");
    // For a source that was never bound and has no records, recovery answers an empty list while
    // listing fails.
    EXPECT_EQ(*call("recover_registered_docx_for_orlume", {{"sourceId", "k-never"}, {"folderPath", docs}}), "[]");
    EXPECT_EQ(call("list_registered_docx_for_orlume", {{"sourceId", "k-never"}, {"folderPath", docs}}).error(),
              "Associazione Orlume non presente");
}

TEST_F(DocumentCommands, QuickChecksOfTheImport) {
    ASSERT_TRUE(bind("k-1", docs).has_value());
    struct Case {
        std::string source, path, expected;
    };
    // The id is checked before the path, as the first case has both wrong. The extension is
    // compared without regard to case: "A.DOCX" and "b.Docx" get as far as the missing file.
    // ".docx" is a name without an extension, and "a.docx." ends in an empty one. The k-2 case
    // fails for want of a binding, although its folder is bound to k-1.
    const Case cases[] = {
        {"", "relative.docx", "ID fonte Orlume non valido"},
        {"k-1", "relative.docx", "Percorso DOCX non assoluto"},
        {"k-1", docs + "/a.docm", "Formato non supportato: richiesto DOCX"},
        {"k-1", docs + "/.docx", "Formato non supportato: richiesto DOCX"},
        {"k-1", docs + "/docx", "Formato non supportato: richiesto DOCX"},
        {"k-1", docs + "/a.docx.", "Formato non supportato: richiesto DOCX"},
        {"k-1", tmp / "outside/a.docx", "Documento fuori dalle cartelle autorizzate"},
        {"k-1", docs + "/A.DOCX", "Documento originale non disponibile: "},
        {"k-1", docs + "/b.Docx", "Documento originale non disponibile: "},
        {"k-1", docs + "/../docs/a.docx", "Percorso DOCX non valido"},
        {"k-2", docs + "/a.docx", "Associazione fonte Orlume mancante"},
        // "archive.zip" NUL ".docx" passes the extension check but would open the ZIP.
        {"k-1", docs + "/archive.zip" + std::string(1, '\0') + ".docx", "Percorso DOCX non valido"},
        {"k-1", std::string(1, '\0') + docs + "/a.docx", "Percorso DOCX non valido"},
    };
    // The content is a valid DOCX under another name. If a path were cut at its NUL, the import
    // would succeed and the test would notice, instead of failing for some unrelated reason.
    write_file(docs + "/archive.zip", fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("non un DOCX"))));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = import(c.path, c.source);
        ASSERT_FALSE(answer.has_value()) << *answer;
        EXPECT_TRUE(answer.error().starts_with(c.expected)) << answer.error();
    }
    EXPECT_EQ(registered(), 0u);
    // The jobs refuse such paths too, and the file layer never hands one to the system.
    std::string nul_path = docs + "/archive.zip" + std::string(1, '\0') + ".docx";
    EXPECT_EQ(run_docx_import(root, "k-1", nul_path).error(), "Percorso DOCX non valido");
    EXPECT_EQ(bind_source_folder(root, "k-3", docs + std::string(1, '\0')).error(), "Percorso cartella non valido");
    // The digest has the 64 hex digits of a SHA-256, so that the path with the NUL is what gets
    // refused.
    EXPECT_EQ(register_document(root, "k-1", nul_path, docs + "/archive.zip", std::string(64, 'a')).error(),
              "Parametri registrazione non validi");
    EXPECT_EQ(platform::stat_follow(nul_path).error().code, EINVAL);
    EXPECT_EQ(platform::open_read_follow(nul_path).error().code, EINVAL);
}

TEST_F(DocumentCommands, ContainmentInTheBoundFolder) {
    ASSERT_TRUE(bind("k-1", docs).has_value());
    std::string docx = fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("ciao")));
    write_file(docs + "/sub/a.docx", docx);
    write_file(tmp / "outside/o.docx", docx);
    write_file(granted + "/sibling/s.docx", docx);
    fs::create_directory_symlink(docs, granted + "/alias");               // a linked parent pointing inside
    fs::create_directory_symlink(tmp / "outside", docs + "/out");         // a link inside pointing outside
    fs::create_symlink(tmp / "outside/o.docx", docs + "/link.docx");      // the DOCX itself is a link
    // Granting the outside folder takes the file scope out of the way, so the refusals below come
    // from the checks against the bound folder.
    scope.allow_folder(tmp / "outside", true);
    struct Case {
        std::string path, expected;  // "" = imported
    };
    // The alias resolves into the bound folder and is imported, with the path reported back as it
    // was typed. The path through "out" looks as if it were inside but resolves to the outside
    // folder. The last one is refused for being a link itself, wherever it leads.
    const Case cases[] = {
        {docs + "/sub/a.docx", ""},
        {granted + "/alias/sub/a.docx", ""},
        {granted + "/sibling/s.docx", "DOCX fuori dalla cartella Orlume associata"},
        {docs + "/out/o.docx", "Percorso effettivo DOCX fuori dalla fonte"},
        {docs + "/link.docx", "DOCX originale non regolare"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = import(c.path);
        if (c.expected.empty()) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(json::parse(*answer)["originalPath"], c.path);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), c.expected);
        }
    }
    // A path equal to the bound folder never passes.
    EXPECT_EQ(run_docx_import(root, "k-1", docs).error(), "DOCX fuori dalla cartella Orlume associata");
}

TEST_F(DocumentCommands, MissHitChangeAndRepair) {
    ASSERT_TRUE(bind("k-1", docs).has_value());
    std::string path = docs + "/relazione.docx";
    // The quotes and the tab need escaping in the JSON answer and must survive the round trip.
    write_file(path, fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("Prima \"versione\"\ttab"))));

    auto first = json::parse(import(path).value());
    EXPECT_EQ(first["text"], "Prima \"versione\"\ttab");
    EXPECT_EQ(first["cacheHit"], false);
    EXPECT_EQ(first["sourceId"], "k-1");
    EXPECT_EQ(first["originalPath"], path);
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 7u);
    std::string content = first["cachedTextPath"];
    // The cached text lies in an entry folder, and the entries of one document share a parent. Two
    // steps up from the text is therefore the folder where old and new entries can be compared.
    std::string path_folder = docpath_parent(docpath_parent(content));
    struct stat before {};
    ::stat(content.c_str(), &before);

    auto hit = json::parse(import(path).value());
    EXPECT_EQ(hit["cacheHit"], true);
    EXPECT_EQ(hit["documentId"], first["documentId"]);
    EXPECT_EQ(hit["text"], first["text"]);
    struct stat after {};
    ::stat(content.c_str(), &after);
    // A text replaced by a freshly written file would normally show another inode number.
    EXPECT_EQ(before.st_ino, after.st_ino) << "a hit writes nothing";

    // Altered text on disk: skipped by the search, replaced through a backup folder.
    write_file(content, "alterato");
    auto repaired = json::parse(import(path).value());
    // The altered file was still in place under the right name, so a miss here shows that the
    // content is verified and not just its presence.
    EXPECT_EQ(repaired["cacheHit"], false);
    EXPECT_EQ(read_file(content), "Prima \"versione\"\ttab");

    // A changed DOCX gets a new entry and updates the record; the old entry,
    // which no record refers to any more, is removed.
    write_file(path, fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("Seconda"))));
    auto changed = json::parse(import(path).value());
    EXPECT_EQ(changed["cacheHit"], false);
    // The id stays the same while the digest changes, so it does not depend on the content of the
    // document.
    EXPECT_EQ(changed["documentId"], first["documentId"]);
    EXPECT_NE(changed["originalSha256"], first["originalSha256"]);
    std::string changed_entry(docpath::file_name(docpath_parent(changed["cachedTextPath"].get<std::string>())));
    // The whole listing is compared, so this also shows that the backup folder of the repair above
    // is gone.
    EXPECT_EQ(names_in(path_folder), std::vector<std::string>{changed_entry});
    EXPECT_EQ(registered(), 1u);
    EXPECT_EQ(staging_folders(), 0);

    // Something that is not a folder at the entry's path.
    write_file(path, fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("Terza"))));
    std::string digest = sha256_hex_of_file(path);
    // The entry name is made from the digest of the DOCX and the digest of its text. Both are
    // known before the import, so the test can occupy that exact path with a plain file.
    write_file(path_folder + "/" + cache_entry_name(digest, sha256_hex("Terza")), "file");
    EXPECT_EQ(import(path).error(), "Cache non valida: percorso non sicuro");
}

// Hostile files through the command: each answers its text, nothing is
// registered and no staging folder is left behind.
TEST_F(DocumentCommands, HostileDocx) {
    ASSERT_TRUE(bind("k-1", docs).has_value());
    using fixtures::build_docx;
    using fixtures::paragraph;
    using fixtures::wrap_body;
    std::string good_xml = wrap_body(paragraph("ciao"));
    std::string crc = fixtures::build_zip({{"word/document.xml", good_xml}});
    // Only the recorded checksum is changed. The data still unpacks, so the error can be seen only
    // by comparing the checksum after reading.
    fixtures::patch_entry(crc, "word/document.xml", "crc", 0xDEADBEEF);
    // Blanks after the root element keep the XML well formed, so the single byte over the limit is
    // the only thing wrong with it.
    std::string over_xml = good_xml + std::string(DOCUMENT_XML_LIMIT + 1 - good_xml.size(), ' ');
    std::string understated = fixtures::build_zip({{"word/document.xml", over_xml}});
    // The archive now claims 100 bytes. A check of the declared size alone would let it through,
    // so the limit has to be applied to the bytes as they are unpacked.
    fixtures::patch_entry(understated, "word/document.xml", "size", 100);
    over_xml = {};
    // 104,857,600 equal characters compress to a small archive, so the limit on the DOCX itself
    // does not catch it.
    std::string bomb = fixtures::build_zip({{"word/document.xml", std::string(100u << 20, '<')}});
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string expected;  // prefix
    };
    // Returns a writer that keeps its own copy of the content, as the strings passed in may be
    // temporaries.
    auto bytes = [](std::string content) { return [content](const std::string& p) { write_file(p, content); }; };
    // The file of 67,108,865 bytes is made by resizing an empty one, which avoids writing the
    // data. The FIFO has no writer, so opening it for reading in the ordinary way would block; a
    // hang here means that it was opened before its type was checked. An encrypted part is treated
    // as if it were absent.
    const Case cases[] = {
        {"zip bomb", bytes(bomb), "Documento XML troppo grande"},
        {"understated size", bytes(understated), "Documento XML troppo grande"},
        {"DTD", bytes(build_docx("<!DOCTYPE x [<!ENTITY e \"boom\">]>" + good_xml)), "DTD non consentito nei DOCX"},
        {"unknown entity", bytes(build_docx(wrap_body(paragraph("&nbsp;")))), "Entita' XML non supportata: nbsp"},
        {"CRC error", bytes(crc), "Lettura XML fallita: "},
        {"encrypted part", bytes(fixtures::build_zip({{"word/document.xml", good_xml, true, true}})),
         "DOCX privo di word/document.xml"},
        {"not a zip", bytes("questo non e' uno zip, ma solo testo abbastanza lungo"), "Archivio DOCX non valido: "},
        {"0 bytes", bytes(""), "Archivio DOCX non valido: "},
        {"64 MiB + 1", [](const std::string& p) { write_file(p, ""); fs::resize_file(p, 67'108'865); }, "DOCX troppo grande"},
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "Il percorso non indica un file"},
        {"a folder", [](const std::string& p) { fs::create_directories(p); }, "DOCX originale non regolare"},
        {"no text", bytes(build_docx(wrap_body("<w:p/>"))), "Nessun testo estraibile dal DOCX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = docs + "/ostile.docx";
        // The cases share one path, and an earlier one may have left a FIFO or a folder there,
        // which a plain write would not replace.
        fs::remove_all(path);
        c.make(path);
        auto answer = import(path);
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().starts_with(c.expected)) << answer.error();
        EXPECT_EQ(registered(), 0u);
        EXPECT_EQ(staging_folders(), 0);
        // The bind at the top has already run, so this also relies on the binding being stored
        // outside v1.
        EXPECT_FALSE(fs::exists(root + "/v1")) << "on a miss nothing is written before the text is extracted";
    }
}

// A job that does not complete fails its command with the command's phase
// name and the runtime's own text.
TEST_F(DocumentCommands, JobsThatDoNotComplete) {
    std::string path = docs + "/a.docx";
    write_file(path, fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("ciao"))));
    ASSERT_TRUE(bind("k-1", docs).has_value());
    // The hook throws where it could return an error number, so the job ends by an exception and
    // not by an ordinary file failure. It is installed after the first bind, which has to create
    // its folders undisturbed.
    FaultGuard guard([](platform::FileOp op, const std::string&) -> int {
        if (op == platform::FileOp::MakeDir) throw std::runtime_error("boom");
        return 0;
    });
    EXPECT_EQ(bind("k-2", docs).error(), "Associazione interrotta: task panicked");
    EXPECT_EQ(import(path).error(), "Importazione interrotta: task panicked");
}

TEST_F(DocumentCommands, ExactlyTheDocxLimitIsImported) {
    ASSERT_TRUE(bind("k-1", docs).has_value());
    std::string xml = fixtures::wrap_body(fixtures::paragraph("limite"));
    auto build = [&](std::size_t padding) {
        return fixtures::build_zip({{"word/document.xml", xml}, {"media/pad.bin", std::string(padding, 'p'), false}});
    };
    // The first build measures the fixed overhead. The padding is stored without compression, so
    // each byte of it adds exactly one to the archive: if 1,000 bytes of padding gave 1,400 in
    // total, the second build would use 67,108,464 and come to 67,108,864.
    std::string docx = build(1000);
    docx = build(1000 + (67'108'864 - docx.size()));
    ASSERT_EQ(docx.size(), 67'108'864u);
    write_file(docs + "/grande.docx", docx);
    auto answer = import(docs + "/grande.docx");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(json::parse(*answer)["text"], "limite");
}

TEST_F(DocumentCommands, ListingAndRecovery) {
    ASSERT_TRUE(bind("k-1", docs).has_value());
    ASSERT_TRUE(bind("k-2", docs).has_value());
    auto make = [&](const std::string& path, const std::string& text) {
        write_file(path, fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph(text))));
    };
    // Apart from "present" and "deep/sub/x", each name says what will be done to that document
    // once all are imported. The nested one shows that subfolders of the bound folder are covered.
    const std::string names[] = {"present", "missing", "folder", "link", "nocache", "deep/sub/x"};
    for (const auto& name : names) make(docs + "/" + name + ".docx", "Testo " + name);
    for (const auto& name : names) ASSERT_TRUE(import(docs + "/" + name + ".docx").has_value()) << name;
    // Same folder but another source: the lists for k-1 must have six items, not seven.
    make(docs + "/other.docx", "Altra fonte");
    ASSERT_TRUE(import(docs + "/other.docx", "k-2").has_value());

    fs::remove(docs + "/missing.docx");
    fs::remove(docs + "/folder.docx");
    fs::create_directories(docs + "/folder.docx");
    fs::remove(docs + "/link.docx");
    // The link leads to a good DOCX, so its status below comes from being a link and not from a
    // broken target.
    fs::create_symlink(docs + "/present.docx", docs + "/link.docx");
    // A second import only to learn where the entry lies. Its folder is then removed, while the
    // record and the original stay.
    auto nocache = json::parse(import(docs + "/nocache.docx").value());
    fs::remove_all(docpath_parent(nocache["cachedTextPath"]));

    auto listed = json::parse(call("list_registered_docx_for_orlume", {{"sourceId", "k-1"}, {"folderPath", docs}}).value());
    // Documents whose original is gone or replaced are still listed, as the list is made from the
    // records.
    ASSERT_EQ(listed.size(), 6u);
    // Strictly ascending, which fixes the order of the answer and also rules out a document listed
    // twice.
    for (std::size_t i = 1; i < listed.size(); ++i)
        EXPECT_LT(listed[i - 1]["documentId"].get<std::string>(), listed[i]["documentId"].get<std::string>());

    auto recovered =
        json::parse(call("recover_registered_docx_for_orlume", {{"sourceId", "k-1"}, {"folderPath", docs}}).value());
    ASSERT_EQ(recovered.size(), 6u);
    std::map<std::string, json> by_name;
    for (const auto& document : recovered) {
        std::vector<std::string> keys;
        for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "documentId", "sourceId", "originalPath",
                                                  "cachedTextPath", "originalSha256", "text", "cacheError",
                                                  "originalStatus"}));
        std::string path = document["originalPath"];
        // Drops the folder and the slash after it, leaving keys such as "deep/sub/x.docx".
        by_name[path.substr(docs.size() + 1)] = document;
    }
    struct Expect {
        std::string name, status;
        bool text;
    };
    // The state of the original and the presence of the text are independent. A missing or
    // replaced original still gives its text from the cache, and an intact original without a
    // cache entry gives none: recovery does not extract it again.
    const Expect expected[] = {
        {"present.docx", "present", true},   {"missing.docx", "missing", true}, {"folder.docx", "unavailable", true},
        {"link.docx", "unavailable", true},  {"nocache.docx", "present", false}, {"deep/sub/x.docx", "present", true},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const auto& document = by_name.at(e.name);
        EXPECT_EQ(document["originalStatus"], e.status);
        EXPECT_EQ(document["text"].is_string(), e.text);
        // Exactly one of text and cacheError is filled in for each document.
        EXPECT_EQ(document["cacheError"].is_string(), !e.text);
    }
    EXPECT_EQ(by_name.at("missing.docx")["text"], "Testo missing");
    EXPECT_TRUE(by_name.at("nocache.docx")["cacheError"].get<std::string>().starts_with("Directory cache non disponibile: "));

    // The binding is matched on the canonical form, the records on the folder as given.
    fs::create_directories(docs + "/deep");
    // Being inside the bound folder is not enough; the folder given must be the bound one itself.
    EXPECT_EQ(call("list_registered_docx_for_orlume", {{"sourceId", "k-1"}, {"folderPath", docs + "/deep"}}).error(),
              "La cartella non corrisponde alla fonte Orlume associata");
    fs::create_directory_symlink(granted, tmp / "data/alias");
    // The alias lies outside the granted tree, so it needs a grant of its own or the call would
    // stop at the file scope.
    scope.allow_folder(tmp / "data/alias", true);
    auto via_alias = call("list_registered_docx_for_orlume", {{"sourceId", "k-1"}, {"folderPath", tmp / "data/alias/docs"}});
    ASSERT_TRUE(via_alias.has_value()) << via_alias.error();
    EXPECT_EQ(*via_alias, "[]") << "records were imported under the other spelling";

    // Records without a binding.
    ASSERT_TRUE(register_document(root, "k-unbound", docs + "/present.docx",
                                  by_name.at("present.docx")["cachedTextPath"], std::string(64, 'a'))
                    .has_value());
    // Unlike the source without any records, which got an empty list, one that has records but no
    // binding is an error.
    EXPECT_EQ(call("recover_registered_docx_for_orlume", {{"sourceId", "k-unbound"}, {"folderPath", docs}}).error(),
              "Associazione Orlume non presente");
}

}  // namespace
