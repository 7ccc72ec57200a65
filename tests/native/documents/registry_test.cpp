/*
 * Exercises the on-disk record registry in a temporary folder: what a load accepts, and what a
 * registration leaves behind when it succeeds, fails or is killed halfway. Tests place files in
 * the registry folder by hand, or register a document and then disturb a second registration with
 * an injected error, a SIGKILL in a forked child or competing writers. The result is then judged
 * by loading again under the lock and, in many tests, by listing the folder. Loops over cases that
 * plant files or failures wipe the root first, because a leftover record or backup would change
 * what the next load does.
 */
#include "documents/registry.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>
#include <thread>

#include "temp_dir.hpp"

namespace {

using namespace docs_test;

// Digests have the 64 hex digits that registration asks for, and differ so that the digest in a
// loaded record tells which write survived.
const std::string D1(64, '1');
const std::string D2(64, '2');
const std::string D3(64, '3');

// Members are initialised in the order they are declared, so tmp must stay first: the other paths
// are built from it. GoogleTest makes a new fixture for each test, so each one starts without a
// registry root.
class OrlumeRegistry : public ::testing::Test {
protected:
    TempDir tmp;
    std::string root = tmp / "orlume-cache";
    // Tests read and write record files here directly, so this name has to match the folder that
    // the registry derives from the root.
    std::string reg = root + "/registry-v1";
    // The text lies beside the root and not in it, so wiping the root between cases keeps it.
    // Registration refuses a cached text that does not exist.
    std::string text = tmp / "content.txt";

    void SetUp() override { write_file(text, "testo"); }

    // The lock object stays in scope until the return, so the folder is read while it is held. A
    // failure to lock comes back as the error of the load.
    Result<std::vector<DocumentRecord>> load() {
        auto lock = lock_registry(root);
        if (!lock) return fail(lock.error());
        return load_registry(root);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // failure the caller goes on with an empty record.
    DocumentRecord reg_ok(const std::string& source, const std::string& path, const std::string& digest) {
        auto record = register_document(root, source, path, text, digest);
        EXPECT_TRUE(record.has_value()) << record.error();
        return record.value_or(DocumentRecord{});
    }
    // File name and record are passed separately so that a test can make them disagree.
    void put_record(const std::string& file_name, const DocumentRecord& record) {
        write_file(reg + "/" + file_name, write_record_json(record).value());
    }
    // The original path is built from the id, so records with different ids also have different
    // paths.
    DocumentRecord record_with(const std::string& id, const std::string& digest = D1) {
        return DocumentRecord{1, id, "k-1", "/d/" + id + ".docx", text, digest};
    }
};

TEST_F(OrlumeRegistry, MissingAndEmptyFolders) {
    auto records = load_registry(root);
    ASSERT_TRUE(records.has_value());
    EXPECT_TRUE(records->empty());
    EXPECT_FALSE(fs::exists(reg)) << "the load creates nothing";
    // Taking the lock first is what creates the folder and its lock file; the bare load above left
    // the disk untouched.
    records = load();
    ASSERT_TRUE(records.has_value());
    EXPECT_TRUE(records->empty());
    EXPECT_EQ(names_in(reg), std::vector<std::string>{".registry.lock"});
}

// The garbage files double as a check: if the load parsed one of them it would fail, so its
// success shows that they were skipped. Another case of the extension, a bare ".json", a folder
// and a link do not count as records. The ids come back sorted although the files are written in
// another order.
TEST_F(OrlumeRegistry, WhatTheLoadReadsAndSkips) {
    fs::create_directories(reg);
    put_record("doc-ab.json", record_with("doc-ab"));
    put_record("doc-a.json", record_with("doc-a"));
    put_record("doc-0z.json", record_with("doc-0z"));
    put_record("x.json", record_with("x"));  // no valid id: phase 3 checks nothing else
    write_file(reg + "/notes.JSON", "garbage");
    write_file(reg + "/.tmp-1.part", "garbage");
    write_file(reg + "/.json", "garbage");
    fs::create_directories(reg + "/a.json");
    // The target is a good record, so reading through the link would give doc-a a second time or a
    // name that does not match its id.
    fs::create_symlink(reg + "/doc-a.json", reg + "/doc-link.json");
    auto records = load();
    ASSERT_TRUE(records.has_value()) << records.error();
    std::vector<std::string> ids;
    for (const auto& r : *records) ids.push_back(r.documentId);
    EXPECT_EQ(ids, (std::vector<std::string>{"doc-0z", "doc-a", "doc-ab", "x"}));
}

TEST_F(OrlumeRegistry, FilesThatMakeEveryLoadFail) {
    // Trailing spaces are legal in JSON, so the record stays valid and just its size changes: a
    // record of 200 bytes padded to 65,537 gets 65,337 spaces. The size asked for must not be
    // below that of the record, or the unsigned subtraction wraps round.
    auto padded = [&](std::size_t size) {
        std::string bytes = write_record_json(record_with("doc-p")).value();
        bytes.append(size - bytes.size(), ' ');
        return bytes;
    };
    // The expected text is a prefix because some messages go on with details from the system or
    // the parser.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string expected;  // prefix
    };
    // One bad file is enough to fail the whole load, unlike the skipped names in the test above.
    // Opening a FIFO for reading normally waits for a writer, so that case also shows that the
    // load does not hang. Backups are held to a stricter id than records: doc-ab loads from its
    // own file above, while a backup for doc-abc is refused.
    const Case cases[] = {
        {"foreign json file", [&] { write_file(reg + "/notes.json", "{}"); }, "Record non valido: missing field"},
        {"record with a duplicate key",
         [&] { write_file(reg + "/doc-p.json", R"({"documentId": "doc-p", "documentId": "doc-p"})"); },
         "Record non valido: duplicate field `documentId` at line 1"},
        {"name not matching the id", [&] { put_record("doc-q.json", record_with("doc-p")); }, "Record registro incoerente"},
        {"version 2", [&] { auto r = record_with("doc-p"); r.schemaVersion = 2; put_record("doc-p.json", r); },
         "Record registro incoerente"},
        {"record of 65,537 bytes", [&] { write_file(reg + "/doc-p.json", padded(65'537)); }, "Record registro troppo grande"},
        {"a FIFO named like a record", [&] { ::mkfifo((reg + "/doc-p.json").c_str(), 0600); }, "Lettura record: "},
        {"backup that is not a record", [&] { write_file(reg + "/.backup-1.bak", "[]"); }, "Backup non valido: "},
        {"backup with an invalid id", [&] { write_file(reg + "/.backup-1.bak", write_record_json(record_with("doc-abc")).value()); },
         "Backup con metadati incoerenti"},
        {"backup that is a link",
         [&] { fs::create_symlink(text, reg + "/.backup-1.bak"); }, "Backup registro non sicuro"},
        {"backup over 65,536 bytes", [&] { write_file(reg + "/.backup-1.bak", std::string(65'537, ' ')); },
         "Backup registro non sicuro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the wipe the bad file of one case would also fail the next, and the wrong
        // message would be compared.
        fs::remove_all(root);
        fs::create_directories(reg);
        c.make();
        auto records = load();
        ASSERT_FALSE(records.has_value());
        EXPECT_TRUE(records.error().starts_with(c.expected)) << records.error();
    }
    // The last case leaves its oversized backup behind, so the folder is emptied once more before
    // the size limit is tried from its accepted side.
    fs::remove_all(root);
    fs::create_directories(reg);
    write_file(reg + "/doc-p.json", padded(65'536));
    EXPECT_TRUE(load().has_value()) << "a record of exactly 65,536 bytes loads";
}

TEST_F(OrlumeRegistry, LockFileMustBeARegularFile) {
    // The link points to an existing regular file, so it is refused for being a link and not for
    // its target.
    const std::function<void(const std::string&)> makers[] = {
        [](const std::string& p) { fs::create_directories(p); },
        [&](const std::string& p) { fs::create_symlink(text, p); },
        [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
    };
    for (const auto& make : makers) {
        fs::remove_all(root);
        fs::create_directories(reg);
        make(reg + "/.registry.lock");
        auto lock = lock_registry(root);
        ASSERT_FALSE(lock.has_value());
        EXPECT_EQ(lock.error(), "File di blocco registro non valido");
    }
}

// A backup counts as orphaned when no record file exists for its id. The load then puts it back as
// the record, which is how a replacement that was cut short is repaired.
TEST_F(OrlumeRegistry, OrphanedBackups) {
    fs::create_directories(reg);
    const std::string id = "doc-0123456789abcdef0123456789ABCDEF";  // 32 digits, no hyphens: valid
    write_file(reg + "/.backup-a.bak", write_record_json(record_with(id)).value());
    auto records = load();
    ASSERT_TRUE(records.has_value()) << records.error();
    ASSERT_EQ(records->size(), 1u);
    // The backup name is gone and the record file has taken its place, so the restore leaves no
    // second copy.
    EXPECT_EQ(names_in(reg), (std::vector<std::string>{".registry.lock", id + ".json"}));

    // A backup whose record exists again is left alone.
    write_file(reg + "/.backup-b.bak", write_record_json(record_with(id, D2)).value());
    // The backup holds D2 and was written later, yet D1 is expected: an existing record file wins
    // over a backup, whatever their ages.
    records = load();
    ASSERT_TRUE(records.has_value()) << records.error();
    EXPECT_EQ(records->at(0).originalSha256, D1);
    EXPECT_TRUE(fs::exists(reg + "/.backup-b.bak"));
}

// Two orphaned backups of one document: the newest is restored, the older
// stays on disk, and later loads keep working.
TEST_F(OrlumeRegistry, SeveralBackupsOfOneDocumentRestoreTheNewest) {
    fs::create_directories(reg);
    // The newer backup has the name that sorts first, so a restore that took the last name would
    // bring back D1.
    const std::string id = "doc-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    write_file(reg + "/.backup-z-old.bak", write_record_json(record_with(id, D1)).value());
    write_file(reg + "/.backup-a-new.bak", write_record_json(record_with(id, D2)).value());
    // Same coarse timestamps as a fast machine gives: one nanosecond apart.
    auto stamp = [](const std::string& path, long ns) {
        // The first entry is the access time, left as it is; the second sets the modification
        // time. Both files get the same second and differ just in nanoseconds, 5 against 6, so a
        // comparison in whole seconds would see a tie.
        timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, ns}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    };
    stamp(reg + "/.backup-z-old.bak", 5);
    stamp(reg + "/.backup-a-new.bak", 6);
    // The first round restores D2. The second finds that record in place with the old backup still
    // beside it, and must not go back to D1.
    for (int round = 0; round < 2; ++round) {
        auto records = load();
        ASSERT_TRUE(records.has_value()) << records.error();
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->at(0).originalSha256, D2);
    }
    EXPECT_TRUE(fs::exists(reg + "/.backup-z-old.bak"));
}

TEST_F(OrlumeRegistry, RegistrationCreatesUpdatesAndKeepsIds) {
    auto first = reg_ok("k-1", "/d/a.docx", D1);
    // The id is "doc-" and a lower-case UUID whose third group starts with the version digit 4.
    // regex_match has to cover the whole string, so extra characters would fail too.
    EXPECT_TRUE(std::regex_match(first.documentId,
                                 std::regex("doc-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
    std::string file = reg + "/" + first.documentId + ".json";
    auto before = fs::last_write_time(file);
    auto inode = fs::status(file).permissions();
    (void)inode;
    // A replacement renames a new file into place, which would change the inode. Comparing it
    // along with the modification time catches a rewrite even when the content is the same.
    struct stat st1 {};
    ::stat(file.c_str(), &st1);

    auto again = reg_ok("k-1", "/d/a.docx", D1);
    EXPECT_EQ(again.documentId, first.documentId);
    struct stat st2 {};
    ::stat(file.c_str(), &st2);
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "an unchanged registration writes nothing";
    EXPECT_EQ(before, fs::last_write_time(file));

    // Source id and original path together identify a document. A new digest for the same pair
    // updates the record under its old id.
    auto changed = reg_ok("k-1", "/d/a.docx", D2);
    EXPECT_EQ(changed.documentId, first.documentId);
    EXPECT_EQ(changed.originalSha256, D2);
    // Capitals are accepted and stored as they were passed, not turned into lower case.
    std::string upper(64, 'A');
    auto capitals = reg_ok("k-1", "/d/a.docx", upper);
    EXPECT_EQ(capitals.originalSha256, upper) << "a digest in capitals counts as changed";
    EXPECT_EQ(names_in(reg), (std::vector<std::string>{".registry.lock", first.documentId + ".json"}))
        << "no backup and no temporary file left behind";

    // Paths and source ids are compared exactly: one capital letter or a leading space makes
    // another document. With the first record that gives three.
    auto other_case = reg_ok("k-1", "/d/A.docx", D1);
    auto other_source = reg_ok(" k-1", "/d/a.docx", D1);
    EXPECT_NE(other_case.documentId, first.documentId);
    EXPECT_NE(other_source.documentId, first.documentId);
    EXPECT_EQ(other_source.sourceId, " k-1");
    EXPECT_EQ(load()->size(), 3u);
}

TEST_F(OrlumeRegistry, RegistrationParameterChecks) {
    fs::create_directories(tmp / "dir");
    struct Case {
        std::string source, path, cached, digest, expected;
    };
    // Each row spoils one argument and keeps the others good, so the message can be traced to it.
    // The digest rows are one digit short, one too long, and of the right length with a "g" that
    // is no hex digit. The byte FF cannot occur in UTF-8, and the dot after it ends the hex
    // escape.
    const Case cases[] = {
        {" \t", "/d/a.docx", text, D1, "Parametri registrazione non validi"},
        {"k", "d/a.docx", text, D1, "Parametri registrazione non validi"},
        {"k", "/d/a.docx", tmp / "dir", D1, "Parametri registrazione non validi"},
        {"k", "/d/a.docx", tmp / "missing.txt", D1, "Parametri registrazione non validi"},
        {"k", "/d/a.docx", text, std::string(63, 'a'), "Hash originale non valido"},
        {"k", "/d/a.docx", text, std::string(65, 'a'), "Hash originale non valido"},
        {"k", "/d/a.docx", text, std::string(63, 'a') + "g", "Hash originale non valido"},
        {"k", "/d/\xFF.docx", text, D1, "Percorso originale non UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected + " " + c.path);
        auto record = register_document(root, c.source, c.path, c.cached, c.digest);
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error(), c.expected);
    }
}

// Every step of the replacement fails once; afterwards the registry loads and
// holds the previous or the new record, never neither.
TEST_F(OrlumeRegistry, ReplacementStepFailures) {
    // digest_after points at the constants above, which outlive the table. Rows that leave out the
    // last field get false.
    struct Case {
        const char* name;
        platform::FileOp op;
        std::string path_part;  // the injected call's path contains it
        std::string expected;   // the start of the failure text; empty = success
        const std::string* digest_after;
        bool both_renames_fail = false;
    };
    // Rows follow the order of a replacement: write and sync a temporary file, move the record
    // aside as a backup, rename the temporary into place, remove the backup. For a rename the path
    // matched is the one being moved, which is how ".json" and ".tmp-" tell the two renames apart.
    // A backup that cannot be removed does not fail the registration, because the new record is
    // already in place.
    const Case cases[] = {
        {"temporary file not created", platform::FileOp::CreateFile, ".tmp-", "Scrittura temporanea: ", &D1},
        {"write fails (disk full)", platform::FileOp::Write, ".tmp-", "Scrittura temporanea: No space", &D1},
        {"sync fails", platform::FileOp::Sync, ".tmp-", "Scrittura temporanea: ", &D1},
        {"record not moved aside", platform::FileOp::Rename, ".json", "Backup registro precedente fallito: ", &D1},
        {"temporary not renamed, backup restored", platform::FileOp::Rename, ".tmp-", "Aggiornamento registro fallito: ", &D1},
        {"both renames fail", platform::FileOp::Rename, ".tmp-", "Aggiornamento fallito: ", &D1, true},
        {"backup not removable", platform::FileOp::RemoveFile, ".backup-", "", &D2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        auto first = reg_ok("k-1", "/d/a.docx", D1);
        // Declared outside the block so that the result outlives the guard. The guard has to be
        // gone before the load below, which may itself need a rename to restore a backup.
        Result<DocumentRecord> second;
        {
            FaultGuard guard([&](platform::FileOp op, const std::string& path) {
                bool hit = op == c.op && path.find(c.path_part) != std::string::npos;
                // The second rename to fail is the one that would put the backup back, and its
                // path is the backup's.
                if (c.both_renames_fail && op == platform::FileOp::Rename && path.find(".backup-") != std::string::npos)
                    hit = true;
                if (!hit) return 0;
                // Writes report a full disk because their row expects the matching system text.
                // Zero lets the real operation go ahead.
                return op == platform::FileOp::Write ? ENOSPC : EIO;
            });
            second = register_document(root, "k-1", "/d/a.docx", text, D2);
        }
        if (c.expected.empty()) {
            ASSERT_TRUE(second.has_value()) << second.error();
        } else {
            ASSERT_FALSE(second.has_value());
            EXPECT_TRUE(second.error().starts_with(c.expected)) << second.error();
        }
        if (c.both_renames_fail) {
            // The width is part of the message: 22 spaces follow each semicolon.
            std::string gap(22, ' ');
            EXPECT_NE(second.error().find(";" + gap + "ripristino fallito: "), std::string::npos);
            EXPECT_NE(second.error().find(";" + gap + "backup disponibile in " + reg + "/.backup-"), std::string::npos);
        }
        auto records = load();
        ASSERT_TRUE(records.has_value()) << records.error();
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->at(0).documentId, first.documentId);
        // When both renames failed, the old record was left just as a backup, so D1 is found here
        // because the load restores it.
        EXPECT_EQ(records->at(0).originalSha256, *c.digest_after);
        for (const auto& name : names_in(reg)) EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    }
}

// A real kill -9 at each step of a replacement, then a load.
TEST_F(OrlumeRegistry, KilledMidReplacement) {
    struct Case {
        const char* name;
        platform::FileOp op;
        std::string path_part;
    };
    // The kill comes before the named operation is carried out. The first two rows therefore leave
    // D1 in place beside a temporary file, the third leaves D1 in a backup with no record file,
    // and the last leaves D2 in place beside the backup of D1.
    const Case cases[] = {
        {"before the temporary is synced", platform::FileOp::Sync, ".tmp-"},
        {"before the record is moved aside", platform::FileOp::Rename, ".json"},
        {"between the two renames", platform::FileOp::Rename, ".tmp-"},
        {"before the backup is removed", platform::FileOp::RemoveFile, ".backup-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        auto first = reg_ok("k-1", "/d/a.docx", D1);
        // The injector is set in the child's own memory, so the parent needs no guard. SIGKILL
        // cannot be caught, so no destructor or cleanup runs in the child.
        int status = in_child([&] {
            platform::set_fault_injector([&](platform::FileOp op, const std::string& path) {
                if (op == c.op && path.find(c.path_part) != std::string::npos) ::kill(::getpid(), SIGKILL);
                return 0;
            });
            (void)register_document(root, "k-1", "/d/a.docx", text, D2);
        });
        // A child that never reached the step would exit normally, so this keeps a case from
        // passing without its crash.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        auto records = load();
        ASSERT_TRUE(records.has_value()) << records.error();
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->at(0).documentId, first.documentId);
        EXPECT_TRUE(records->at(0).originalSha256 == D1 || records->at(0).originalSha256 == D2);
        // And the registry goes on working.
        EXPECT_EQ(reg_ok("k-1", "/d/a.docx", D3).documentId, first.documentId);
    }
}

// The same at whatever moment the kill lands: a child replaces one record in
// a loop and is killed after a few milliseconds, twenty times over.
TEST_F(OrlumeRegistry, KilledAtRandomMoments) {
    auto first = reg_ok("k-1", "/d/a.docx", D1);
    // A fixed seed repeats the same delays, though the step each kill hits still depends on
    // scheduling.
    std::srand(12345);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        pid_t pid = ::fork();
        if (pid == 0) {
            // The digest alternates because an unchanged registration writes nothing. The delay
            // below is 1,000 to 15,999 microseconds, and the high count keeps the child busy
            // beyond it. Leaving through _exit matters too: a normal return would run the
            // fixture's destructor and delete the folder the parent still uses.
            for (int i = 0; i < 100000; ++i) (void)register_document(root, "k-1", "/d/a.docx", text, i % 2 ? D1 : D2);
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(1000 + std::rand() % 15000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        auto records = load();
        ASSERT_TRUE(records.has_value()) << records.error();
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->at(0).documentId, first.documentId);
    }
}

// A crash before a backup was removed, then a crash between the two renames
// of the next replacement: two backups of one document and no record file.
// The load restores the newest, so nothing is lost and every load works.
TEST_F(OrlumeRegistry, TwoCrashesLeaveTwoBackups) {
    auto first = reg_ok("k-1", "/d/a.docx", D1);
    // The captures by reference hold because in_child waits for the child before it returns.
    auto crash_at = [&](platform::FileOp at_op, std::string part, const std::string& digest) {
        return in_child([&] {
            platform::set_fault_injector([&](platform::FileOp op, const std::string& path) {
                if (op == at_op && path.find(part) != std::string::npos) ::kill(::getpid(), SIGKILL);
                return 0;
            });
            (void)register_document(root, "k-1", "/d/a.docx", text, digest);
        });
    };
    crash_at(platform::FileOp::RemoveFile, ".backup-", D2);  // record D2 in place, backup D1 beside it
    crash_at(platform::FileOp::Rename, ".tmp-", D3);         // record D2 moved aside, D3 never in place
    // The status of the two children is not looked at; two backups and a missing record file prove
    // that both kills landed where intended.
    int backups = 0;
    for (const auto& name : names_in(reg)) backups += name.starts_with(".backup-");
    ASSERT_EQ(backups, 2);
    ASSERT_FALSE(fs::exists(reg + "/" + first.documentId + ".json"));
    // The second round loads with D2 restored and the backup of D1 still there.
    for (int round = 0; round < 2; ++round) {
        auto records = load();
        ASSERT_TRUE(records.has_value()) << records.error();
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->at(0).originalSha256, D2) << "the last record that was in place";
    }
}

// The registry that the process keeps in memory never hides another
// process's write: neither one made long after this process's last look
// nor one made within the same clock tick.
TEST_F(OrlumeRegistry, AnotherProcessWriteIsSeen) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        // Every round adds one new path here and one in the child, so round 0 ends with 2 records
        // and round 29 with 60.
        reg_ok("k-1", fmt::format("/d/mine-{}.docx", round), D1);
        ASSERT_TRUE(load().has_value());
        // Odd rounds let the last change grow 30 ms old before the other process writes; even
        // rounds let it write at once.
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(load().has_value());
        // The child starts with a copy of this process's memory, but its write reaches the parent
        // through the disk alone. It calls _exit itself to report the outcome, as in_child would
        // otherwise end it with 0.
        int status = in_child([&] {
            ::_exit(register_document(root, "k-2", fmt::format("/d/theirs-{}.docx", round), text, D1) ? 0 : 1);
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        auto records = load();
        ASSERT_TRUE(records.has_value()) << records.error();
        EXPECT_EQ(records->size(), 2u * (round + 1));
    }
}

TEST_F(OrlumeRegistry, ConcurrentThreadsAndProcessesLoseNothing) {
    constexpr int THREADS = 8, EACH = 15;
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                (void)reg_ok("k-t", fmt::format("/d/t{}-{}.docx", t, i), D1);
                (void)reg_ok("k-t", "/d/shared.docx", i % 2 ? D1 : D2);
            }
        });
    // Joining comes before the forks below: a fork copies just the calling thread, so a mutex held
    // by another one would stay locked in the child.
    for (auto& thread : threads) thread.join();

    std::vector<pid_t> children;
    // Forks directly because in_child would wait for the first child before starting the second,
    // and the two have to compete.
    for (int p = 0; p < 2; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // A failed expectation in a child would not reach the parent's test result, so success
            // travels in the exit code.
            bool ok = true;
            for (int i = 0; i < 25; ++i) {
                ok &= register_document(root, "k-p", fmt::format("/d/p{}-{}.docx", p, i), text, D1).has_value();
                ok &= register_document(root, "k-p", "/d/shared.docx", text, i % 2 ? D1 : D2).has_value();
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto records = load();
    ASSERT_TRUE(records.has_value()) << records.error();
    // The threads leave 8 * 15 = 120 paths of their own and one shared record, the children 2 * 25
    // = 50 and one more. The shared path counts twice because its source ids differ, which makes
    // 172.
    EXPECT_EQ(records->size(), static_cast<std::size_t>(THREADS * EACH + 1 + 2 * 25 + 1));
    for (const auto& name : names_in(reg)) {
        EXPECT_FALSE(name.starts_with(".backup-")) << name;
        EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    }
}

}  // namespace
