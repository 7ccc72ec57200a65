/*
 * Checks the cache of extracted document texts: how an entry is named and described, when a read
 * is refused, and how an entry is committed, replaced and tidied. The fixture builds one entry
 * whose folder name depends on the original's digest and the text's digest, with the text and its
 * metadata inside. Read tests write a good entry, spoil one thing and compare the error. Commit
 * tests inject file errors and look at which text is left, while the last two recreate what an
 * interrupted replacement leaves in the path folder.
 */
#include "documents/text_cache.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "util/sha256.hpp"

namespace {

using namespace docs_test;

// No file is created at this path; the tests just hash it, store it and compare it.
const std::string ORIGINAL = "/home/u/Documenti/Relazione.docx";
const std::string D(64, 'd');

// One cache entry written the way the import writes it.
class OrlumeTextCache : public ::testing::Test {
protected:
    TempDir tmp;
    std::string root = tmp / "orlume-cache";
    std::string text = "Testo estratto\ncon due righe";
    std::string path_folder = cache_path_folder(root, ORIGINAL);
    std::string entry = path_folder + "/" + cache_entry_name(D, sha256_hex(text));
    std::string content = entry + "/content.txt";

    // The hash is taken from the current text, whatever is stored on disk. Version and format keep
    // their defaults, which the format test below shows to be 1 and docx.
    SavedCacheMetadata metadata() const {
        SavedCacheMetadata m;
        m.originalPath = ORIGINAL;
        m.originalBytes = 1234;
        m.originalSha256 = D;
        m.contentSha256 = sha256_hex(text);
        return m;
    }
    // The stored text is a separate argument so that it can disagree with the hash in the
    // metadata.
    void write_entry(const SavedCacheMetadata& m, const std::string& stored_text) {
        write_file(entry + "/metadata.json", write_saved_cache_metadata(m).value());
        write_file(content, stored_text);
    }
    Result<std::string> read() { return read_cached_document_text(root, ORIGINAL, D, content); }
};

TEST_F(OrlumeTextCache, MetadataFileFormat) {
    auto bytes = write_saved_cache_metadata(metadata());
    ASSERT_TRUE(bytes.has_value());
    // Compares the exact bytes, so key order, the indent of two spaces and the missing final
    // newline all count.
    EXPECT_EQ(*bytes, "{\n  \"schemaVersion\": 1,\n  \"originalPath\": \"" + ORIGINAL +
                          "\",\n  \"originalFormat\": \"docx\",\n  \"originalBytes\": 1234,\n  \"originalSha256\": \"" +
                          D + "\",\n  \"contentSha256\": \"" + sha256_hex(text) + "\"\n}");
    auto back = read_saved_cache_metadata(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->originalBytes, 1234u);
    // The path is the version folder, the hash of the original path, then the hash of both digests
    // and ":v1" joined by colons. A change to this recipe would leave entries already on disk
    // under names that are no longer looked up.
    EXPECT_EQ(entry.substr(root.size()), "/v1/" + sha256_hex(ORIGINAL) + "/" + sha256_hex(D + ":" + sha256_hex(text) + ":v1"));
}

TEST_F(OrlumeTextCache, VerifiedRead) {
    // A case spoils the files through change, or the arguments through call, which is why both are
    // functions run after the good entry is written.
    struct Case {
        const char* name;
        std::function<void()> change;  // applied to a good entry
        std::function<Result<std::string>()> call;
        std::string expected;  // prefix; empty = the text
    };
    // Makes a step that rewrites the metadata with one edit and leaves text and folder name alone.
    // The edit is copied into the inner lambda because it runs long after this call has returned.
    auto m = [this](auto edit) {
        return [this, edit] {
            auto md = metadata();
            edit(md);
            write_file(entry + "/metadata.json", write_saved_cache_metadata(md).value());
        };
    };
    auto nothing = [] {};
    auto standard = [this] { return read(); };
    // Each row differs from a good read in one respect, so its message shows which check caught
    // it. The size 67,108,865 is one byte above 64 MiB. The digest of 64 "e" is well formed, so it
    // passes the metadata check and is caught when the folder name is compared with the hashes.
    const Case cases[] = {
        {"intact entry", nothing, standard, ""},
        {"digest in capitals", nothing,
         [&] { return read_cached_document_text(root, ORIGINAL, std::string(64, 'D'), content); },
         "Parametri di recupero cache non validi"},
        {"relative cache root", nothing, [&] { return read_cached_document_text("cache", ORIGINAL, D, content); },
         "Parametri di recupero cache non validi"},
        {"original not a DOCX", nothing, [&] { return read_cached_document_text(root, "/a/b.docm", D, content); },
         "Formato originale non DOCX"},
        {"content file in other case", nothing,
         [&] { return read_cached_document_text(root, ORIGINAL, D, entry + "/Content.txt"); },
         "TXT esterno alla struttura cache prevista"},
        {"entry under another path folder", nothing,
         [&] { return read_cached_document_text(root, "/other.docx", D, content); },
         "TXT esterno alla struttura cache prevista"},
        {"entry folder missing", [&] { fs::remove_all(entry); }, standard, "Directory cache non disponibile: "},
        {"entry folder is a link",
         [&] { fs::rename(entry, tmp / "real"); fs::create_directory_symlink(tmp / "real", entry); }, standard,
         "Directory cache non sicura"},
        {"metadata is a folder", [&] { fs::remove(entry + "/metadata.json"); fs::create_directory(entry + "/metadata.json"); },
         standard, "File cache non sicuro o troppo grande"},
        {"metadata over 16,384 bytes", [&] { write_file(entry + "/metadata.json", std::string(16'385, ' ')); }, standard,
         "File cache non sicuro o troppo grande"},
        {"metadata not JSON", [&] { write_file(entry + "/metadata.json", "{"); }, standard, "Metadati cache non validi: "},
        {"original size 0", m([](SavedCacheMetadata& x) { x.originalBytes = 0; }), standard,
         "Metadati cache incoerenti con il registro"},
        {"original size above 64 MiB", m([](SavedCacheMetadata& x) { x.originalBytes = 67'108'865; }), standard,
         "Metadati cache incoerenti con il registro"},
        {"other original path", m([](SavedCacheMetadata& x) { x.originalPath = "/x.docx"; }), standard,
         "Metadati cache incoerenti con il registro"},
        {"content digest in capitals", m([&](SavedCacheMetadata& x) {
             // Digits stay as they are and a to f become capitals, so the digest has the same
             // value and is refused for its spelling.
             for (auto& c : x.contentSha256) c = static_cast<char>(std::toupper(c));
         }), standard, "Metadati cache incoerenti con il registro"},
        {"entry name not matching the digests",
         m([&](SavedCacheMetadata& x) { x.contentSha256 = std::string(64, 'e'); }), standard,
         "Versione cache non corrispondente agli hash"},
        {"text changed on disk", [&] { write_file(content, "Testo alterato"); }, standard,
         "TXT cache danneggiato o non corrispondente"},
        {"text over the limit", [&] { write_file(content, std::string(CACHED_TEXT_LIMIT + 1, 'a')); }, standard,
         "File cache non sicuro o troppo grande"},
        {"text is a link", [&] { write_file(tmp / "t.txt", text); fs::remove(content); fs::create_symlink(tmp / "t.txt", content); },
         standard, "File cache non sicuro o troppo grande"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        // The link case moves the entry here, outside the root, so wiping the root does not remove
        // it.
        fs::remove_all(tmp / "real");
        write_entry(metadata(), text);
        c.change();
        auto result = c.call();
        if (c.expected.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, text);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
        }
    }
}

TEST_F(OrlumeTextCache, TextLimitAndContentRules) {
    struct Case {
        std::string stored;
        std::string expected;
    };
    // Exactly at the limit and accepted; the test above refuses one byte more.
    std::string big(CACHED_TEXT_LIMIT, 'a');
    // These entries carry matching hashes, so a refusal comes from the content itself: nothing but
    // white space, or a byte that UTF-8 does not allow.
    const Case cases[] = {
        {big, ""},
        {" \n\t\n ", "TXT cache vuoto"},
        {"a\xFF", "TXT cache non UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        fs::remove_all(root);
        // The order matters: the entry name hashes the new text, and the content path is built
        // from the entry.
        text = c.stored;
        entry = path_folder + "/" + cache_entry_name(D, sha256_hex(text));
        content = entry + "/content.txt";
        write_entry(metadata(), text);
        auto result = read();
        if (c.expected.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->size(), CACHED_TEXT_LIMIT);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.expected);
        }
    }
}

TEST_F(OrlumeTextCache, CommitAndReplacementFailures) {
    std::string meta = write_saved_cache_metadata(metadata()).value();
    struct Case {
        const char* name;
        bool existing;
        platform::FileOp op;
        std::string path_part;
        bool second_too = false;  // the restoring rename fails as well
        std::string expected;     // prefix; empty = success
    };
    // The part "never" matches no path used here, so the first two rows run without a failure.
    // When an entry exists, it is first renamed to a ".corrupt-" name and then the staging folder
    // is renamed into its place, so the matched path selects one of the two renames. A backup that
    // cannot be removed still counts as success.
    const Case cases[] = {
        {"new entry", false, platform::FileOp::SyncDir, "never", false, ""},
        {"replacement", true, platform::FileOp::SyncDir, "never", false, ""},
        {"text not written", false, platform::FileOp::Write, "content.txt", false, "Scrittura TXT: "},
        {"metadata not synced", false, platform::FileOp::Sync, "metadata.json", false, "Scrittura metadati: "},
        {"first rename fails", false, platform::FileOp::Rename, ".tmp-", false, "Finalizzazione cache: "},
        {"old entry not moved aside", true, platform::FileOp::Rename, "/" + fs::path(entry).filename().string(), false,
         "Backup cache corrotta: "},
        {"replacement rename fails, old entry restored", true, platform::FileOp::Rename, ".tmp-", false,
         "Sostituzione cache fallita: "},
        {"replacement and restore fail", true, platform::FileOp::Rename, ".tmp-", true, "Sostituzione fallita: "},
        {"backup not removable", true, platform::FileOp::RemoveTree, ".corrupt-", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        // The old text does not match the hash in its metadata, so it stands for a damaged entry
        // under the same name and can be told from the new text afterwards.
        if (c.existing) write_entry(metadata(), "vecchio testo");
        // Staging lies in the same folder as the entry, so moving it into place is a rename within
        // one file system. It has to exist before the commit is called.
        std::string staging = path_folder + "/.tmp-test";
        fs::create_directories(staging);
        // Kept outside the guard's block so that the checks below run without injected errors.
        Result<std::string> committed;
        {
            FaultGuard guard([&](platform::FileOp op, const std::string& path) {
                if (op == c.op && path.find(c.path_part) != std::string::npos) return EIO;
                // The backup's path marks the rename that would put the old entry back. It gets
                // another error code than the first failure.
                if (c.second_too && op == platform::FileOp::Rename && path.find(".corrupt-") != std::string::npos)
                    return EXDEV;
                return 0;
            });
            committed = commit_cache_entry(entry, staging, text, meta, path_folder);
        }
        if (c.expected.empty()) {
            ASSERT_TRUE(committed.has_value()) << committed.error();
            EXPECT_EQ(read_file(content), text);
            // Reading through the checks as well shows that metadata, hashes and folder name agree
            // with the new text.
            EXPECT_EQ(read().value_or(""), text);
            continue;
        }
        ASSERT_FALSE(committed.has_value());
        EXPECT_TRUE(committed.error().starts_with(c.expected)) << committed.error();
        if (c.second_too) {
            // Here 30 spaces follow each semicolon, and the message also names the backup, the
            // place where the old entry can still be found.
            std::string gap(30, ' ');
            EXPECT_NE(committed.error().find(";" + gap + "ripristino fallito: "), std::string::npos) << committed.error();
            EXPECT_NE(committed.error().find(";" + gap + "recupero disponibile in " + path_folder + "/.corrupt-"),
                      std::string::npos);
        } else if (c.existing) {
            EXPECT_EQ(read_file(content), "vecchio testo") << "the old entry is in place";
        }
    }
}

// A crash between moving the old entry aside and renaming the new one into
// place leaves a ".corrupt-" folder; the next write of that path removes it.
TEST_F(OrlumeTextCache, LeftoverBackupsAreTidied) {
    write_entry(metadata(), text);
    fs::create_directories(path_folder + "/.corrupt-0000");
    fs::create_directories(path_folder + "/.tmp-in-flight");
    tidy_cache_backups(path_folder, CACHE_BACKUP_MIN_AGE);
    EXPECT_TRUE(fs::exists(path_folder + "/.corrupt-0000")) << "too young: maybe another import's replacement";
    // With a minimum age of zero even a folder made a moment ago is old enough. This one is empty
    // and its entry is intact, so there is nothing to put back.
    tidy_cache_backups(path_folder, std::chrono::seconds(0));
    EXPECT_FALSE(fs::exists(path_folder + "/.corrupt-0000"));
    EXPECT_TRUE(fs::exists(path_folder + "/.tmp-in-flight")) << "staging folders of running imports stay";
    EXPECT_TRUE(fs::exists(content));
}

// When the crash left the backup as the only copy of its entry, tidying puts
// it back where the records point instead of deleting it.
TEST_F(OrlumeTextCache, LeftoverBackupThatIsTheOnlyCopyGoesBack) {
    write_entry(metadata(), text);
    // Leaves the state of a crash between the two renames: a complete backup and no entry.
    fs::rename(entry, path_folder + "/.corrupt-0001");
    tidy_cache_backups(path_folder, std::chrono::seconds(0));
    EXPECT_FALSE(fs::exists(path_folder + "/.corrupt-0001"));
    // Reads through the original content path, so it succeeds just when the folder is back under
    // its old name. The backup's own name does not contain that name, so it has to be worked out
    // from what the folder holds.
    auto restored = read();
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(*restored, text);
}

}  // namespace
