/*
 * Runs file-system commands by name against real files in a temporary folder and checks the JSON
 * answers and the exact refusal texts. Calls go through the fixture, which joins the folders
 * allowed at run time, the scope taken from the capability's grants and the current directory
 * folders. A test creates its files, widens the run-time scope, then issues commands. The last
 * test calls the command runner directly, to search its raw answers while another thread keeps
 * exchanging a folder for a link.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "context/fs_commands.hpp"
#include "native/scope/scope_fixture.hpp"
#include "platform/file_ops.hpp"

namespace {

// The scope, grants and line readers live as long as one test, so what one command opens or allows
// is there for the next.
class FsCommandsTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // The grants are resolved once, for read_dir, and then serve every command in these tests,
        // including the reads, exists and mkdir.
        auto grants = m_authority.resolve_grants("plugin:fs|read_dir", "main", "main", {true, "app://localhost"});
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with empty
        // grants.
        ASSERT_TRUE(grants);
        m_grants = *grants;
    }
    Result<nlohmann::ordered_json> run(const std::string& command, nlohmann::json args) {
        // Built anew for each call, so a folder allowed between two commands counts for the
        // second.
        FsCall call{m_scope, m_authority.fs_scope(m_grants), *DirectoryFolders::current()};
        auto answer = run_fs_command(command, args, call, m_readers);
        if (!answer) return fail(answer.error());
        // ordered_json keeps the keys as they came. Plain json would sort them and put "name"
        // last, and the text comparison of the listing would fail.
        return nlohmann::ordered_json::parse(*answer);
    }

    AccessAuthority m_authority;
    std::vector<CommandGrant> m_grants;
    FileScope m_scope;
    FsLineReaders m_readers;
};

// The order is by byte value: "A.txt" (0x41) comes before "a.txt" (0x61), with folders and links
// mixed in among the files. Links are reported as links only, with isDirectory and isFile both
// false, although both targets exist.
TEST_F(FsCommandsTest, ReadDirListsByNameAndReportsLinks) {
    make_file("picked/b.md");
    make_file("picked/A.txt");
    make_file("picked/a.txt");
    make_folder("picked/sub");
    make_file("outside/secret.txt");
    std::filesystem::create_symlink(path("outside"), m_root / "picked/link-dir");
    std::filesystem::create_symlink(path("outside/secret.txt"), m_root / "picked/link-file");
    m_scope.allow_folder(path("picked"), true);
    auto listing = run("read_dir", {{"path", path("picked")}});
    ASSERT_TRUE(listing) << listing.error();
    // Comparing the whole text checks the order of entries, the order of keys and that no other
    // field appears.
    EXPECT_EQ(listing->dump(),
              R"([{"name":"A.txt","isDirectory":false,"isFile":true,"isSymlink":false},)"
              R"({"name":"a.txt","isDirectory":false,"isFile":true,"isSymlink":false},)"
              R"({"name":"b.md","isDirectory":false,"isFile":true,"isSymlink":false},)"
              R"({"name":"link-dir","isDirectory":false,"isFile":false,"isSymlink":true},)"
              R"({"name":"link-file","isDirectory":false,"isFile":false,"isSymlink":true},)"
              R"({"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false}])");
}

TEST_F(FsCommandsTest, HostileInputsAreRefusedWithTheShellTexts) {
    make_file("picked/notes.md", "ok");
    make_file("picked-sibling/notes.md");
    make_file("outside/secret.txt");
    make_file("xdg-data/app.pexa.local/EBWebView/localstorage/db");
    make_file("xdg-config/app.pexa.local/.persisted-scope", "{}");
    // The link itself lies in the allowed folder and only its target is outside, so a check of the
    // path's text alone would let it through.
    std::filesystem::create_symlink(path("outside/secret.txt"), m_root / "picked/escape");
    m_scope.forbid_file(path("xdg-config/app.pexa.local/.persisted-scope"));
    m_scope.allow_folder(path("picked"), true);
    // Each row holds the full expected text. A `..` is refused as a bad argument, before any talk
    // of scope; the other rows name the path as the caller wrote it, so the link is reported as
    // picked/escape and its target is not given away. "picked-sibling" shares its first letters
    // with the allowed folder without being below it, and "PICKED" differs only in case.
    struct Case {
        const char* command;
        std::string path;
        std::string error;
    } cases[] = {
        {"read_text_file", path("picked/../outside/secret.txt"),
         "invalid args `path` for command `read_text_file`: cannot traverse directory, rewrite the path without the use "
         "of `../`"},
        {"read_dir", path("picked/.."),
         "invalid args `path` for command `read_dir`: cannot traverse directory, rewrite the path without the use of "
         "`../`"},
        {"read_text_file", path("picked/escape"), "forbidden path: " + path("picked/escape")},
        {"read_text_file", path("picked-sibling/notes.md"), "forbidden path: " + path("picked-sibling/notes.md")},
        {"read_text_file", path("PICKED/notes.md"), "forbidden path: " + path("PICKED/notes.md")},
        {"read_text_file", path("xdg-config/app.pexa.local/.persisted-scope"),
         "forbidden path: " + path("xdg-config/app.pexa.local/.persisted-scope")},
        {"read_dir", path("xdg-data/app.pexa.local/EBWebView/localstorage"),
         "forbidden path: " + path("xdg-data/app.pexa.local/EBWebView/localstorage")},
        {"read_text_file", "picked/notes.md", "forbidden path: picked/notes.md"},
        {"exists", "/etc/passwd", "forbidden path: /etc/passwd"},
        {"mkdir", path("outside/new"), "forbidden path: " + path("outside/new")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.path);
        auto answer = run(c.command, {{"path", c.path}});
        // Stops at the first command that succeeds, since error() has a meaning only on a refusal.
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    // A missing key and a value of the wrong type have different texts, but both name the argument
    // and the command.
    EXPECT_EQ(run("read_dir", nlohmann::json::object()).error(),
              "invalid args `path` for command `read_dir`: command read_dir missing required key path");
    EXPECT_EQ(run("read_dir", {{"path", 5}}).error(), "invalid args `path` for command `read_dir`: expected a string");
}

TEST_F(FsCommandsTest, ReadsTextFromGrantsAndFromTheApplicationFolders) {
    // The byte 0xff is not valid UTF-8. Reading as text turns it into U+FFFD (ef bf bd), while
    // read_file keeps it: the base64 group "b/8g" is 6f ff 20.
    make_file("picked/notes.md", "ciao\xff mondo");
    make_file("xdg-data/app.pexa.local/orlume-cache/v1/content.txt", "cached");
    make_file("xdg-data/app.pexa.local/logs/today.log", "line 1\r\nline 2\n");
    m_scope.allow_folder(path("picked"), true);
    EXPECT_EQ(run("read_text_file", {{"path", path("picked/notes.md")}}).value(), "ciao\xef\xbf\xbd mondo");
    // No allow_folder call covers this path, so the access has to come from the rest of the call.
    EXPECT_EQ(run("read_text_file", {{"path", path("xdg-data/app.pexa.local/orlume-cache/v1/content.txt")}}).value(),
              "cached");
    // The same file by a relative path, which baseDir anchors. Without a base, a relative path is
    // refused, as the test above shows.
    EXPECT_EQ(run("read_text_file", {{"path", "orlume-cache/v1/content.txt"}, {"options", {{"baseDir", "AppLocalData"}}}})
                  .value(),
              "cached");
    EXPECT_EQ(run("read_file", {{"path", path("picked/notes.md")}}).value(), "Y2lhb/8gbW9uZG8=");
    EXPECT_EQ(run("exists", {{"path", path("picked/notes.md")}}).value(), true);
    // A missing file inside the grant is an answer, false, and not an error.
    EXPECT_EQ(run("exists", {{"path", path("picked/none.md")}}).value(), false);
    // Neither "new" nor "deeper" exists yet, so this succeeds only if recursive creates both
    // levels.
    ASSERT_TRUE(run("mkdir", {{"path", path("picked/new/deeper")}, {"options", {{"recursive", true}}}}));
    EXPECT_TRUE(std::filesystem::is_directory(m_root / "picked/new/deeper"));

    // The log mixes "\r\n" and "\n"; both endings must be gone from the lines read back.
    auto rid = run("read_text_file_lines", {{"path", path("xdg-data/app.pexa.local/logs/today.log")}});
    ASSERT_TRUE(rid);
    std::vector<nlohmann::ordered_json> lines;
    // Five reads of a two-line file: two lines, then null for the end, then two errors that
    // value_or turns into "gone". The reader is dropped once it has reported the end.
    for (int i = 0; i < 5; ++i) lines.push_back(run("read_text_file_lines_next", {{"rid", *rid}}).value_or("gone"));
    EXPECT_EQ(nlohmann::ordered_json(lines).dump(), R"(["line 1","line 2",null,"gone","gone"])");
}

TEST_F(FsCommandsTest, RefusesWhatIsNotARegularFile) {
    make_folder("picked");
    // A blocking open of a pipe without a writer waits for one, so a command that opened it
    // carelessly would hang here. The pipe is inside the grant, which leaves its type as the
    // reason for the refusal.
    ASSERT_EQ(mkfifo((m_root / "picked/pipe").c_str(), 0600), 0);
    m_scope.allow_folder(path("picked"), true);
    auto answer = run("read_text_file", {{"path", path("picked/pipe")}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("not a regular file"), std::string::npos);
    EXPECT_FALSE(run("read_text_file", {{"path", path("picked")}}));
}

// A folder of the grant is exchanged, again and again, with a link to a
// private folder (renameat2 RENAME_EXCHANGE, as a sync client or another
// account sharing the folder can do) while the page's commands read below
// it. Whatever moment a check and its open fall on, no byte, name or
// existence of the private folder may come back; reads that land while the
// real folder is in place still answer.
TEST_F(FsCommandsTest, ReadsStayInsideTheGrantWhileAFolderIsSwappedForALink) {
    make_file("picked/sub/note.txt", "inside");
    // note.txt exists in both folders, so a read led through the link brings back "SECRET" and not
    // just an error. private-only.txt exists only here, so a true from exists is a leak too.
    make_file("private/note.txt", "SECRET");
    make_file("private/private-only.txt", "SECRET");
    std::filesystem::create_symlink(path("private"), m_root / "picked/swap");
    m_scope.allow_folder(path("picked"), true);
    const std::string sub = path("picked/sub"), swap = path("picked/swap");

    struct Case {
        const char* walk;
        bool force_walk;
    } modes[] = {{"openat2", false}, {"openat walk", true}};
    struct Read {
        const char* command;
        std::string path;
    };
    const Read reads[] = {{"read_text_file", path("picked/sub/note.txt")},
                          {"read_file", path("picked/sub/note.txt")},
                          {"read_dir", path("picked/sub")},
                          {"exists", path("picked/sub/private-only.txt")}};
    // With four reads taken in turn, each command runs 25,000 times per mode.
    constexpr int ROUNDS = 100'000;
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.walk);
        // The setting outlasts this loop, so it is put back to false after each mode; otherwise
        // later tests would run with the forced walk.
        platform::force_openat_walk(mode.force_walk);
        std::atomic<bool> stop{false};
        // The thread uses stop, sub and swap by reference, so it must be joined before they go. No
        // ASSERT stands between here and the join, because an early return would destroy a running
        // thread and end the process.
        std::thread swapper([&] {
            // Relaxed order is enough: the flag carries no other data, and the join does the
            // synchronizing.
            while (!stop.load(std::memory_order_relaxed))
                ::syscall(SYS_renameat2, AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        });
        int outside = 0, inside = 0;
        std::string first_outside;
        for (int i = 0; i < ROUNDS; ++i) {
            const Read& read = reads[i % std::size(reads)];
            FsCall call{m_scope, m_authority.fs_scope(m_grants), *DirectoryFolders::current()};
            auto answer = run_fs_command(read.command, {{"path", read.path}}, call, m_readers);
            // Refusals and failed opens are expected while the link is in place.
            if (!answer) continue;
            // The quotes belong to the JSON string. Only read_text_file can give this text;
            // read_file answers in base64.
            if (*answer == "\"inside\"") ++inside;
            // "SECRET" in base64 is "U0VDUkVU"; the private listing names "private-only.txt".
            bool leaked = answer->find("SECRET") != std::string::npos || answer->find("U0VDUkVU") != std::string::npos ||
                          answer->find("private-only") != std::string::npos ||
                          (std::string_view(read.command) == "exists" && *answer == "true");
            // The counter rises only on a leak, and the first one is kept for the failure message.
            if (leaked && outside++ == 0) first_outside = std::string(read.command) + ": " + *answer;
        }
        stop = true;
        swapper.join();
        platform::force_openat_walk(false);
        EXPECT_EQ(outside, 0) << "first: " << first_outside;
        // Without this, commands that refused everything would pass.
        EXPECT_GT(inside, 0);
    }
}

}  // namespace
