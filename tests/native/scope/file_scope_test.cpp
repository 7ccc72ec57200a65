/*
 * Checks the grants given while the program runs and how they outlive it. A FileScope starts
 * empty, collects folder, file and picked-folder grants, and answers is_path_allowed;
 * check_fs_path joins that answer with the capability's own path rules. restore_persisted_scope
 * ties a scope to a file, so it is called before the grants that should be kept; later changes
 * then reach the file without a save call. A restart is played by restoring a second FileScope
 * from the same file.
 */
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "context/file_scope.hpp"
#include "context/persisted_scope.hpp"
#include "native/scope/scope_fixture.hpp"

namespace {

class FileScopeTest : public TempFolderTest {};

// Without a grant the answer is no, even for the root and for the test's own folder.
TEST_F(FileScopeTest, FirstStartAllowsNothing) {
    FileScope scope;
    for (const char* p : {"/", "/etc/passwd", "/tmp"}) EXPECT_FALSE(scope.is_path_allowed(p)) << p;
    EXPECT_FALSE(scope.is_path_allowed(path("")));
}

// A recursive grant reaches down to any depth; a flat one covers the folder and its direct
// entries. So flat/sub is allowed as an entry of flat, but flat/sub/grandchild.txt is not. A path
// need not exist to be allowed, which lets new files be created under a grant. Matching ends at a
// separator, so granted does not take in granted-sibling.
TEST_F(FileScopeTest, FolderGrantsFollowTheirRecursion) {
    make_file("granted/a/b/c/deep.txt");
    make_file("granted/child.txt");
    make_file("flat/child.txt");
    make_file("flat/sub/grandchild.txt");
    make_file("granted-sibling/x.txt");
    FileScope scope;
    scope.allow_folder(path("granted"), true);
    scope.allow_folder(path("flat") + "/", false);  // a trailing separator adds none
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {path("granted"), true},
        {path("granted/a/b/c/deep.txt"), true},
        {path("granted/not-yet-there.txt"), true},
        {path("granted/./child.txt"), true},
        {path("granted//child.txt"), true},
        {path(""), false},  // the parent of the grant
        {path("granted-sibling/x.txt"), false},
        {path("GRANTED/child.txt"), false},  // a case variant is another folder here
        {path("flat"), true},
        {path("flat/child.txt"), true},
        {path("flat/sub"), true},
        {path("flat/sub/grandchild.txt"), false},
        {path("granted/../granted-sibling/x.txt"), false},
        {path("granted/missing/../../granted-sibling/x.txt"), false},
        {"granted/child.txt", false},  // relative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(scope.is_path_allowed(c.path), c.allowed);
    }
}

TEST_F(FileScopeTest, LinksAreJudgedByTheirTarget) {
    make_file("outside/secret.txt");
    make_file("granted/inside.txt");
    make_folder("granted");
    FileScope scope;
    scope.allow_folder(path("granted"), true);
    std::filesystem::create_symlink(path("outside/secret.txt"), m_root / "granted/link-out");
    std::filesystem::create_symlink(path("outside"), m_root / "granted/dir-out");
    // A relative target counts from the folder holding the link, so this one stays inside the
    // grant.
    std::filesystem::create_symlink("inside.txt", m_root / "granted/link-in");
    // Opening a dangling link for writing can create its target, so a missing target must not make
    // the link count as a plain new file in granted.
    std::filesystem::create_symlink(path("outside/not-there"), m_root / "granted/dangling-out");
    std::filesystem::create_symlink(path("granted"), m_root / "alias");
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {path("granted/link-out"), false},
        {path("granted/dir-out/secret.txt"), false},
        {path("granted/dir-out/new-file"), false},  // not there yet, but its folder is outside
        {path("granted/dangling-out"), false},
        {path("granted/link-in"), true},
        {path("alias/inside.txt"), true},  // a link to the granted folder reaches the same files
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(scope.is_path_allowed(c.path), c.allowed);
    }
}

// Lookups follow links, so a grant kept just under the name via would never match: via/doc.docx is
// judged as real/doc.docx. The grant has to be found under the real folder.
TEST_F(FileScopeTest, GrantThroughALinkIsFoundUnderItsTarget) {
    make_file("real/doc.docx");
    std::filesystem::create_symlink(path("real"), m_root / "via");
    FileScope scope;
    scope.allow_folder(path("via"), true);
    EXPECT_TRUE(scope.is_path_allowed(path("via/doc.docx")));
    EXPECT_TRUE(scope.is_path_allowed(path("real/doc.docx")));
}

TEST_F(FileScopeTest, FileGrantsAndSpecialCharacters) {
    make_file("docs/[draft] *notes?.txt");
    // This name would match if the granted one were read as a pattern: [draft] takes the d, *
    // takes nothing and ? takes the question mark. It must be refused, because a granted file name
    // is literal.
    make_file("docs/d notes?.txt");
    make_file("docs/other.txt");
    FileScope scope;
    scope.allow_file(path("docs/[draft] *notes?.txt"));
    EXPECT_TRUE(scope.is_path_allowed(path("docs/[draft] *notes?.txt")));
    EXPECT_FALSE(scope.is_path_allowed(path("docs/d notes?.txt")));
    EXPECT_FALSE(scope.is_path_allowed(path("docs/other.txt")));
    // A file grant does not open the folder that holds the file.
    EXPECT_FALSE(scope.is_path_allowed(path("docs")));
}

TEST_F(FileScopeTest, ForbiddenBeatsAllowedAndListenersHearEveryChange) {
    make_file("granted/keep.txt");
    make_file("granted/hide.txt");
    FileScope scope;
    std::vector<std::pair<FileScope::Change, std::string>> heard;
    // The listener gets the path as the caller gave it, once for each call, and not the patterns
    // derived from it.
    scope.add_listener([&](FileScope::Change change, const std::string& p) { heard.emplace_back(change, p); });
    scope.allow_folder(path("granted"), true);
    scope.forbid_file(path("granted/hide.txt"));
    EXPECT_TRUE(scope.is_path_allowed(path("granted/keep.txt")));
    // The folder grant matches this file too; the forbidding entry decides.
    EXPECT_FALSE(scope.is_path_allowed(path("granted/hide.txt")));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], std::make_pair(FileScope::Change::PathAllowed, path("granted")));
    EXPECT_EQ(heard[1], std::make_pair(FileScope::Change::PathForbidden, path("granted/hide.txt")));
}

TEST_F(FileScopeTest, GateCombinesTheScopeWithTheCapability) {
    AccessAuthority authority;
    auto grants = authority.resolve_grants("plugin:fs|read_text_file", "main", "main", {true, "app://localhost"});
    ASSERT_TRUE(grants);
    PathScope capability = authority.fs_scope(*grants);
    make_file("xdg-data/app.pexa.local/orlume-cache/v1/content.txt");
    make_file("xdg-data/app.pexa.local/EBWebView/localstorage/x");
    make_file("picked/notes.md");
    make_file("other/notes.md");
    FileScope scope;
    scope.allow_folder(path("picked"), true);
    std::string cache_file = path("xdg-data/app.pexa.local/orlume-cache/v1/content.txt");
    struct Case {
        std::string path;
        bool admitted;
    } cases[] = {
        {cache_file, true},
        {path("xdg-data/app.pexa.local/EBWebView/localstorage/x"), false},
        {path("picked/notes.md"), true},
        {path("other/notes.md"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto gate = check_fs_path(scope, capability, c.path);
        EXPECT_EQ(gate.has_value(), c.admitted);
        if (!gate) {
            // The message names the path as it was asked for.
            EXPECT_EQ(gate.error(), "forbidden path: " + c.path);
        }
    }
    // The document commands ask the FileScope alone.
    EXPECT_FALSE(scope.is_path_allowed(cache_file));
    // The check goes by whole components: .. is refused, while ..b is an ordinary file name and
    // passes.
    EXPECT_EQ(refuse_parent_components("/a/../b", "path", "read_dir").error(),
              "invalid args `path` for command `read_dir`: cannot traverse directory, rewrite the path without the "
              "use of `../`");
    EXPECT_TRUE(refuse_parent_components("/a/..b/c", "path", "read_dir"));
}

// The folders picked in the folder picker follow the page's sources: the page
// names the ones it still uses, with or without their subfolders; the rest
// lose their grant, and grants of other kinds stay.
TEST_F(FileScopeTest, PickedFoldersFollowThePagesList) {
    for (const char* name : {"kept", "narrowed", "widened", "dropped", "onto-window"}) {
        make_file(std::string(name) + "/child.txt");
        make_file(std::string(name) + "/sub/grandchild.txt");
    }
    make_file("never-picked/child.txt");
    make_file("single/one.txt");
    FileScope scope;
    scope.allow_picked_folder(path("kept"), true);
    scope.allow_picked_folder(path("narrowed"), true);
    scope.allow_picked_folder(path("widened"), false);
    scope.allow_picked_folder(path("dropped"), true);
    scope.allow_folder(path("onto-window"), true);  // dropped onto the window
    scope.allow_file(path("single/one.txt"));
    // The list can narrow, widen or drop a pick but cannot create one, so never-picked stays
    // refused although it is named here. A trailing separator still names the same folder. When a
    // folder is listed twice, the wider entry wins: widened was picked flat, and its true entry
    // opens the subfolders.
    scope.retain_picked_folders({{path("kept") + "/", true},
                                 {path("narrowed"), false},
                                 {path("widened"), false},
                                 {path("widened"), true},  // another source on the same folder
                                 {path("never-picked"), true}});
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {path("kept/sub/grandchild.txt"), true},
        {path("narrowed/child.txt"), true},
        {path("narrowed/sub/grandchild.txt"), false},
        {path("widened/sub/grandchild.txt"), true},
        {path("dropped"), false},
        {path("dropped/child.txt"), false},
        {path("never-picked/child.txt"), false},
        {path("onto-window/sub/grandchild.txt"), true},
        {path("single/one.txt"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(scope.is_path_allowed(c.path), c.allowed);
    }
    // An empty list drops the remaining picks; the folder granted through allow_folder is
    // untouched.
    scope.retain_picked_folders({});
    EXPECT_FALSE(scope.is_path_allowed(path("kept/child.txt")));
    EXPECT_TRUE(scope.is_path_allowed(path("onto-window/child.txt")));
}

class PersistedScopeTest : public TempFolderTest {};

// Covers a recursive, a flat and a single-file grant, and a folder whose name holds pattern
// characters, since each of them must come back with the same reach.
TEST_F(PersistedScopeTest, GrantsSurviveARestartAsTheyWere) {
    make_file("recursive/a/b.txt");
    make_file("flat/a/b.txt");
    make_file("flat/c.txt");
    make_file("single/one.txt");
    make_file("single/two.txt");
    make_file("odd/[x]*/f.txt");
    std::filesystem::path file = m_root / "xdg-config/app.pexa.local" / PERSISTED_SCOPE_FILE;
    {
        FileScope first;
        // The restore comes before the grants because it connects the scope to the file. Grants
        // made earlier would not be covered by what this test shows.
        restore_persisted_scope(first, file);
        first.allow_folder(path("recursive"), true);
        first.allow_folder(path("flat"), false);
        first.allow_file(path("single/one.txt"));
        first.allow_folder(path("odd/[x]*"), true);
    }
    // The first scope is gone by now, so whatever this one allows was read from the file.
    FileScope second;
    restore_persisted_scope(second, file);
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {path("recursive/a/b.txt"), true},
        {path("flat/c.txt"), true},
        {path("flat/a/b.txt"), false},
        {path("single/one.txt"), true},
        {path("single/two.txt"), false},
        {path("odd/[x]*/f.txt"), true},
        {file.string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(second.is_path_allowed(c.path), c.allowed);
    }
    FileScope third;
    restore_persisted_scope(third, file);
    // Loading must be repeatable. If a restore escaped the patterns of odd/[x]* again or added its
    // own entry twice, the third scope would differ from the second.
    EXPECT_EQ(third.allowed_patterns(), second.allowed_patterns());
    EXPECT_EQ(third.forbidden_patterns(), second.forbidden_patterns());
}

// The restore forbids the scope file itself, and that outranks a grant made later on its folder.
// Otherwise whoever may write in the folder could edit the list of grants.
TEST_F(PersistedScopeTest, TheFileItselfStaysForbiddenUnderAGrantedFolder) {
    std::filesystem::path folder = make_folder("xdg-config/app.pexa.local");
    std::filesystem::path file = folder / PERSISTED_SCOPE_FILE;
    FileScope scope;
    restore_persisted_scope(scope, file);
    scope.allow_folder(folder.string(), true);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(scope.is_path_allowed((folder / "other").string()));
    EXPECT_FALSE(scope.is_path_allowed(file.string()));
}

// The three contents fail in different ways: broken syntax, valid JSON with a string where a list
// belongs, and no text at all. None may stop the restore or leave a grant behind.
TEST_F(PersistedScopeTest, UnreadableFileCountsAsEmptyAndIsRewritten) {
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {{"garbage", "{not json"}, {"wrong shape", R"({"allowed": "x"})"}, {"empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path file = make_file(std::string("cfg-") + c.name + "/.persisted-scope", c.content);
        FileScope scope;
        restore_persisted_scope(scope, file);
        EXPECT_TRUE(scope.allowed_patterns().empty());
        // Reads the file directly, which shows that the restore replaced the bad content and did
        // not merely ignore it in memory.
        PersistedPatterns written = read_persisted_scope(file);
        EXPECT_TRUE(written.allowed.empty());
        EXPECT_EQ(written.forbidden.size(), 1u);  // the file itself
    }
}

TEST_F(PersistedScopeTest, NonUtf8NamesSurviveUnchanged) {
    // The bytes 0xff and 0xfe never occur in UTF-8, while JSON text has to be UTF-8 and the JSON
    // library by default throws when it dumps such a string. The name must therefore be stored in
    // a form that gives back the same bytes.
    std::string name = "bytes-\xff\xfe";
    make_file("base/" + name + "/f.txt");
    std::filesystem::path file = m_root / "cfg/.persisted-scope";
    {
        FileScope first;
        restore_persisted_scope(first, file);
        first.allow_folder(path("base/" + name), true);
    }
    FileScope second;
    restore_persisted_scope(second, file);
    EXPECT_TRUE(second.is_path_allowed(path("base/" + name + "/f.txt")));
}

// Eight threads add ten files each under distinct names, f0-0 to f7-9, so 80 entries are due. A
// save that wrote an older snapshot over a newer one would lose some of them. The files are never
// created; a grant does not need them.
TEST_F(PersistedScopeTest, ConcurrentGrantsAllReachTheFile) {
    std::filesystem::path file = m_root / "cfg/.persisted-scope";
    FileScope scope;
    restore_persisted_scope(scope, file);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads are still running.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) scope.allow_file(path("f" + std::to_string(t) + "-" + std::to_string(i)));
        });
    // The file is read after every thread has finished, so the last grant has been made by then.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(read_persisted_scope(file).allowed.size(), 80u);
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path())) ++entries;
    // The one entry is the scope file itself.
    EXPECT_EQ(entries, 1u);
}

TEST_F(PersistedScopeTest, RevokedPicksStayRevokedAfterARestart) {
    for (const char* name : {"kept", "narrowed", "revoked", "onto-window"}) make_file(std::string(name) + "/sub/f.txt");
    std::filesystem::path file = m_root / "cfg/.persisted-scope";
    {
        FileScope first;
        restore_persisted_scope(first, file);
        first.allow_picked_folder(path("kept"), true);
        first.allow_picked_folder(path("narrowed"), true);
        first.allow_picked_folder(path("revoked"), true);
        first.allow_folder(path("onto-window"), true);
        // revoked is left out and loses its grant, and narrowed keeps just its direct entries.
        // Both changes must replace what the picks wrote before, or the restart below would bring
        // the old reach back.
        first.retain_picked_folders({{path("kept"), true}, {path("narrowed"), false}});
    }
    FileScope second;
    restore_persisted_scope(second, file);
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {path("kept/sub/f.txt"), true},
        {path("narrowed/sub"), true},
        {path("narrowed/sub/f.txt"), false},
        {path("revoked"), false},
        {path("revoked/sub/f.txt"), false},
        {path("onto-window/sub/f.txt"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(second.is_path_allowed(c.path), c.allowed);
    }
}

// A file written before picks were kept apart holds them among the allowed
// patterns; they are read as picks, so the page's sources decide them.
TEST_F(PersistedScopeTest, FolderGrantsOfAnEarlierFileBecomePicks) {
    make_file("source/sub/f.txt");
    make_file("leaked/f.txt");
    make_file("single/one.txt");
    std::filesystem::path file = m_root / "cfg/.persisted-scope";
    nlohmann::json earlier = {
        {"version", 1},
        {"allowed", {path("leaked"), path("leaked") + "/**", path("single/one.txt"), path("source"), path("source") + "/**"}},
        {"forbidden", {file.string()}},
    };
    make_file("cfg/.persisted-scope", earlier.dump(2));
    FileScope scope;
    restore_persisted_scope(scope, file);
    // Reading the old file takes nothing away yet; the leaked folder stays open until the page
    // sends its list.
    EXPECT_TRUE(scope.is_path_allowed(path("leaked/f.txt")));
    scope.retain_picked_folders({{path("source"), true}});
    EXPECT_TRUE(scope.is_path_allowed(path("source/sub/f.txt")));
    EXPECT_FALSE(scope.is_path_allowed(path("leaked/f.txt")));
    EXPECT_FALSE(scope.is_path_allowed(path("leaked")));
    // The single file was not turned into a pick, so the list does not affect it.
    EXPECT_TRUE(scope.is_path_allowed(path("single/one.txt")));
    // A further restore shows that the outcome was saved: the dropped folder does not return from
    // the old entries, and the kept one still opens its subfolders.
    FileScope restarted;
    restore_persisted_scope(restarted, file);
    EXPECT_FALSE(restarted.is_path_allowed(path("leaked/f.txt")));
    EXPECT_TRUE(restarted.is_path_allowed(path("source/sub/f.txt")));
}

}  // namespace
