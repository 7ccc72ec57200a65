/*
 * Checks that a source id is tied to one folder, that the tie is stored as a small JSON file under
 * the registry root, and that later calls keep to it. bind_source_folder writes the file,
 * binding_file_path names it and lookup_source_binding reads it back; register_document plants
 * earlier records that a new binding has to agree with. The tests work on real files in a
 * temporary directory, and the loops that plant records, stored files or faults wipe the registry
 * root before each row so that no row sees what another left. The last test makes single file
 * operations fail to see what remains on disk.
 */
#include "documents/folder_binding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "documents/registry.hpp"
#include "temp_dir.hpp"
#include "util/sha256.hpp"

namespace {

using namespace docs_test;

// GoogleTest builds a new fixture object for each test, so the paths and files are not shared
// between tests.
class OrlumeBinding : public ::testing::Test {
protected:
    // Has to stay the first member: the initialisers below use it, and members are initialised in
    // the order of their declaration.
    TempDir tmp;
    std::string root = tmp / "orlume-cache";
    std::string bindings = root + "/registry-v1/source-folders-v1";
    std::string folder = tmp / "docs";
    std::string text = tmp / "content.txt";

    // Creates the source folder and the content file but not the registry root, so the code under
    // test meets a root that does not exist yet.
    void SetUp() override {
        fs::create_directories(folder);
        write_file(text, "testo");
    }
};

TEST_F(OrlumeBinding, BindOnceThenAnswerTheStoredBinding) {
    auto bound = bind_source_folder(root, "k-1", folder);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    EXPECT_EQ(bound->folderPath, folder);
    std::string file = binding_file_path(root, "k-1");
    EXPECT_EQ(file, bindings + "/" + sha256_hex("k-1") + ".json");
    // Compares the stored file byte for byte, so the order of the keys, the indent of two blanks
    // and the lack of a final line feed are all part of the format.
    EXPECT_EQ(read_file(file), "{\n  \"schemaVersion\": 1,\n  \"sourceId\": \"k-1\",\n  \"folderPath\": \"" + folder + "\"\n}");
    // Besides checking the name, this shows that no temporary file is left beside the binding.
    EXPECT_EQ(names_in(bindings), std::vector<std::string>{sha256_hex("k-1") + ".json"});

    struct stat before {};
    ::stat(file.c_str(), &before);
    // The same folder through a linked parent and with extra separators.
    fs::create_symlink(tmp.path(), tmp / "via");
    for (const std::string& spelling : {folder, tmp / "via/docs", tmp.path() + "//./docs/"}) {
        SCOPED_TRACE(spelling);
        auto again = bind_source_folder(root, "k-1", spelling);
        ASSERT_TRUE(again.has_value()) << again.error();
        // The answer carries the path as it was first stored, not the spelling used in this call.
        EXPECT_EQ(again->folderPath, folder);
    }
    struct stat after {};
    ::stat(file.c_str(), &after);
    // Replacing the file through a rename would give it another inode, so an equal number shows
    // that the stored file stayed in place.
    EXPECT_EQ(before.st_ino, after.st_ino) << "nothing is written again";

    fs::create_directories(tmp / "other");
    auto other = bind_source_folder(root, "k-1", tmp / "other");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "Fonte gia' associata a un'altra cartella");
    // The refused call must not have changed the binding. The lookup gives a result that holds an
    // optional, hence value() and then the arrow.
    EXPECT_EQ(lookup_source_binding(root, "k-1").value()->folderPath, folder);

    // The id is taken as it stands, without trimming. Its hash and so its file differ from those
    // of "k-1", which is why the other folder is accepted here.
    auto blank_variant = bind_source_folder(root, " k-1", tmp / "other");
    ASSERT_TRUE(blank_variant.has_value()) << "a leading blank makes another source";
    EXPECT_EQ(names_in(bindings).size(), 2u);
}

TEST_F(OrlumeBinding, ArgumentChecks) {
    write_file(tmp / "file.txt", "x");
    fs::create_directory_symlink(folder, tmp / "link");
    struct Case {
        std::string source, folder, expected;  // expected is a prefix
    };
    // An empty expected text marks the row that must succeed: 256 characters are allowed, 257 are
    // not. An id of white space alone is refused, and that includes U+3000, given here by its
    // three UTF-8 bytes. A path with ".." is refused even though it leads back to the same folder,
    // and so is a link as the last component, while the test above accepts a link higher up in the
    // path.
    const Case cases[] = {
        {std::string(256, 'k'), folder, ""},
        {std::string(257, 'k'), folder, "ID fonte Orlume non valido"},
        {" \t\xE3\x80\x80", folder, "ID fonte Orlume non valido"},
        {"k-2", "docs", "Percorso cartella non valido"},
        {"k-2", folder + "/../docs", "Percorso cartella non valido"},
        {"k-2", tmp / "missing", "Cartella non disponibile: No such file"},
        {"k-2", tmp / "file.txt", "Cartella Orlume non regolare"},
        {"k-2", tmp / "link", "Cartella Orlume non regolare"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected + " " + c.folder);
        auto bound = bind_source_folder(root, c.source, c.folder);
        if (c.expected.empty()) {
            EXPECT_TRUE(bound.has_value()) << bound.error();
            continue;
        }
        ASSERT_FALSE(bound.has_value());
        EXPECT_TRUE(bound.error().starts_with(c.expected)) << bound.error();
    }
}

TEST_F(OrlumeBinding, EarlierRecordsOfTheSource) {
    write_file(tmp / "outside.docx", "x");
    write_file(folder + "/real.docx", "x");
    // The link lies inside the folder but its target lies outside, so the path alone looks right
    // and the fault shows only once the link is resolved.
    fs::create_symlink(tmp / "outside.docx", folder + "/escape.docx");
    struct Case {
        const char* name;
        std::string original;
        std::string expected;
    };
    // A record whose file is gone is judged by its path, so sub/gone.docx passes though not even
    // sub exists. The folder does not count as lying inside itself. The last two rows have
    // different messages because one is outside by its path and the other by its resolved target.
    const Case cases[] = {
        {"deleted DOCX under the folder passes", folder + "/sub/gone.docx", ""},
        {"present DOCX under the folder passes", folder + "/real.docx", ""},
        {"record equal to the folder", folder, "Record preesistente fuori dalla cartella Orlume"},
        {"record outside the folder", tmp / "outside.docx", "Record preesistente fuori dalla cartella Orlume"},
        {"record resolving outside the folder", folder + "/escape.docx", "Originale preesistente fuori dalla cartella"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        ASSERT_TRUE(register_document(root, "k-1", c.original, text, std::string(64, 'a')).has_value());
        // This record of another source lies outside the folder in all rows. The first two rows
        // pass all the same, so only records of the source being bound are held against it.
        ASSERT_TRUE(register_document(root, "k-other", tmp / "outside.docx", text, std::string(64, 'a')).has_value());
        auto bound = bind_source_folder(root, "k-1", folder);
        if (c.expected.empty()) {
            EXPECT_TRUE(bound.has_value()) << bound.error();
        } else {
            ASSERT_FALSE(bound.has_value());
            EXPECT_EQ(bound.error(), c.expected);
            // A refused binding must leave no file, or the next lookup would answer with it.
            EXPECT_FALSE(fs::exists(binding_file_path(root, "k-1")));
        }
    }
}

TEST_F(OrlumeBinding, ReadingStoredBindings) {
    auto none = lookup_source_binding(root, "k-1");
    // Having no binding is a success that holds an empty optional, not an error.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // The lookup leaves the lock file behind but does not create the folder for bindings.
    EXPECT_EQ(names_in(root + "/registry-v1"), std::vector<std::string>{".registry.lock"});

    std::string file = binding_file_path(root, "k-1");
    // Adds line feeds after the JSON, where white space is allowed, so the content stays valid and
    // the length alone decides.
    auto padded = [&](std::size_t size) {
        std::string bytes = write_binding_json({1, "k-1", folder}).value();
        bytes.append(size - bytes.size(), '\n');
        return bytes;
    };
    struct Case {
        const char* name;
        // A function and not ready-made files, because the loop clears the root first and anything
        // placed there earlier would be lost.
        std::function<void()> make;
        std::string expected;  // prefix; empty = read
    };
    // Three kinds of refusal are kept apart: "non sicura" for what the path is (too large, a link,
    // a FIFO), "non valida" for bytes that do not parse, and "incoerente" for JSON that parses but
    // has a wrong id, folder or version. The FIFO has no writer, so a plain blocking open for
    // reading would hang the test.
    const Case cases[] = {
        {"8,192 bytes", [&] { write_file(file, padded(8'192)); }, ""},
        {"8,193 bytes", [&] { write_file(file, padded(8'193)); }, "Associazione fonte non sicura"},
        {"a link", [&] { fs::create_directories(bindings); write_file(tmp / "b.json", padded(100)); fs::create_symlink(tmp / "b.json", file); },
         "Associazione fonte non sicura"},
        {"a FIFO", [&] { fs::create_directories(bindings); ::mkfifo(file.c_str(), 0600); }, "Associazione fonte non sicura"},
        {"not JSON", [&] { write_file(file, "nope"); }, "Associazione fonte non valida: "},
        {"another source id", [&] { write_file(file, write_binding_json({1, "k-2", folder}).value()); },
         "Associazione fonte incoerente"},
        {"relative folder", [&] { write_file(file, write_binding_json({1, "k-1", "docs"}).value()); },
         "Associazione fonte incoerente"},
        {"version 0", [&] { write_file(file, write_binding_json({0, "k-1", folder}).value()); },
         "Associazione fonte incoerente"},
        {"binding folder is a link",
         [&] { fs::create_directories(tmp / "elsewhere"); fs::create_directories(root + "/registry-v1"); fs::create_directory_symlink(tmp / "elsewhere", bindings); },
         "Directory associazioni non sicura"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        c.make();
        auto found = lookup_source_binding(root, "k-1");
        if (c.expected.empty()) {
            ASSERT_TRUE(found.has_value()) << found.error();
            EXPECT_EQ(found->value().folderPath, folder);
        } else {
            ASSERT_FALSE(found.has_value());
            EXPECT_TRUE(found.error().starts_with(c.expected)) << found.error();
        }
    }
}

TEST_F(OrlumeBinding, WriteFailuresLeaveNothing) {
    struct Case {
        platform::FileOp op;
        std::string expected;
    };
    // One row for each file operation that storing a binding needs, with the message that names
    // the failed step.
    const Case cases[] = {
        {platform::FileOp::CreateFile, "Creazione associazione: "},
        {platform::FileOp::Write, "Scrittura associazione: "},
        {platform::FileOp::Sync, "Sincronizzazione associazione: "},
        {platform::FileOp::Rename, "Finalizzazione associazione: "},
        {platform::FileOp::MakeDir, "Creazione associazioni: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        fs::remove_all(root);
        fs::create_directories(root + "/registry-v1");
        // Declared outside the inner block so that the result outlives the guard. The faults end
        // with that block, and the checks after it use the file system undisturbed.
        Result<OrlumeFolderBinding> bound;
        {
            FaultGuard guard([&](platform::FileOp op, const std::string& path) {
                // Fails one kind of operation, and only on paths that contain the bindings folder,
                // so the registry's other files, such as its lock, keep working.
                return op == c.op && path.find("source-folders-v1") != std::string::npos ? EIO : 0;
            });
            bound = bind_source_folder(root, "k-1", folder);
        }
        ASSERT_FALSE(bound.has_value());
        EXPECT_TRUE(bound.error().starts_with(c.expected)) << bound.error();
        // The folder itself is absent when its creation was the step that failed. In the other
        // rows it may exist but must hold nothing, not even a partly written file.
        if (fs::exists(bindings)) EXPECT_TRUE(names_in(bindings).empty());
        EXPECT_FALSE(lookup_source_binding(root, "k-1").value().has_value());
    }
}

}  // namespace
