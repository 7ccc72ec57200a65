#include "platform/download_file.hpp"
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/https_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_fixtures::read_file;
using test_fixtures::TempDir;
using test_fixtures::write_file;

struct FaultGuard {
    explicit FaultGuard(platform::FaultInjector injector) { platform::set_fault_injector(std::move(injector)); }
    ~FaultGuard() { platform::set_fault_injector(nullptr); }
};

platform::FaultInjector fail_on(platform::FileOp failing, int code) {
    return [failing, code](platform::FileOp op, const std::string&) { return op == failing ? code : 0; };
}

// A volume mounted over a test folder, unmounted when the object goes. Only
// where the test may mount (as root); elsewhere `mounted` is false.
class Mount {
public:
    // An empty tmpfs of `bytes`.
    static Mount tmpfs(const fs::path& at, std::uint64_t bytes) {
        std::string options = "size=" + std::to_string(bytes);
        return Mount(at, ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0);
    }
    // The folder itself again, read-only.
    static Mount read_only(const fs::path& at) {
        Mount bound(at, ::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0);
        if (bound.mounted && !remount_read_only(at)) bound.unmount();
        return bound;
    }
    static bool remount_read_only(const fs::path& at) {
        return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    Mount(Mount&& other) noexcept : at(other.at), mounted(std::exchange(other.mounted, false)) {}
    ~Mount() { unmount(); }
    void unmount() {
        if (mounted && ::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
        mounted = false;
    }

    fs::path at;
    bool mounted;

private:
    Mount(fs::path where, bool done) : at(std::move(where)), mounted(done) {}
};

// A source as the web view leaves it: a file written by path, read back here
// through a descriptor.
platform::File source_with(const fs::path& path, const std::string& content) {
    write_file(path, content);
    auto opened = platform::open_regular_read(path.string());
    EXPECT_TRUE(opened) << opened.error().text;
    return std::move(*opened);
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DownloadFile, TakesTheFirstFreeNameAndNeverWritesThroughWhatHoldsOne) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& outside)> before;
        std::string asked;
        std::string made;  // empty when the creation fails
        int error;
        platform::FaultInjector injector;
    };
    auto folder_with = [](std::vector<std::string> names) {
        return [names](const fs::path& folder, const fs::path&) {
            fs::create_directories(folder);
            for (const auto& name : names) write_file(folder / name, "KEEP");
        };
    };
    const Case cases[] = {
        {"a free name", folder_with({}), "rapporto.json", "rapporto.json", 0, nullptr},
        {"a name taken by a file", folder_with({"rapporto.json"}), "rapporto.json", "rapporto (2).json", 0, nullptr},
        {"a name and its first copy taken", folder_with({"rapporto.json", "rapporto (2).json"}), "rapporto.json",
         "rapporto (3).json", 0, nullptr},
        {"a name without extension taken", folder_with({"note"}), "note", "note (2)", 0, nullptr},
        {"a name held by a link to a file not made yet",
         [](const fs::path& folder, const fs::path& outside) {
             fs::create_directories(folder);
             fs::create_symlink(outside / "preso.json", folder / "rapporto.json");
         },
         "rapporto.json", "rapporto (2).json", 0, nullptr},
        {"a folder not made yet", [](const fs::path&, const fs::path&) {}, "rapporto.json", "rapporto.json", 0,
         nullptr},
        {"a plain file where the folder should be",
         [](const fs::path& folder, const fs::path&) { write_file(folder, "non una cartella"); }, "rapporto.json", "",
         ENOTDIR, nullptr},
        {"a folder the system refuses to write in", folder_with({}), "rapporto.json", "", EROFS,
         fail_on(platform::FileOp::CreateFile, EROFS)},
        // A name as long as the folder takes (255 bytes), taken: the part
        // before the extension gives way to the number.
        {"a 255-byte name that is taken", folder_with({std::string(250, 'a') + ".json"}),
         std::string(250, 'a') + ".json", std::string(246, 'a') + " (2).json", 0, nullptr},
        {"a long UTF-8 name that is taken, cut between two characters",
         folder_with({"a" + repeated("\xc3\xa8", 124) + ".json"}), "a" + repeated("\xc3\xa8", 124) + ".json",
         "a" + repeated("\xc3\xa8", 122) + " (2).json", 0, nullptr},
        {"a 255-byte name that is not UTF-8, taken", folder_with({std::string(250, '\xe9') + ".json"}),
         std::string(250, '\xe9') + ".json", std::string(246, '\xe9') + " (2).json", 0, nullptr},
        {"a name longer than the folder takes", folder_with({}), std::string(300, 'b') + ".json",
         std::string(250, 'b') + ".json", 0, nullptr},
        {"an extension longer than the folder takes", folder_with({}), "a." + std::string(300, 'x'),
         "a." + std::string(253, 'x'), 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path folder = home.path() / "Scaricati";
        const fs::path outside = home.path() / "altrove";
        fs::create_directories(outside);
        c.before(folder, outside);
        std::optional<FaultGuard> faults;
        if (c.injector) faults.emplace(c.injector);
        const bool folder_was_there = fs::exists(folder);
        const auto names_before = folder_was_there && fs::is_directory(folder) ? names_in(folder)
                                                                               : std::vector<std::string>{};

        auto made = platform::create_download_file(folder.string());
        if (c.made.empty()) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().code, c.error) << made.error().text;
            EXPECT_NE(made.error().text.find(std::strerror(c.error)), std::string::npos) << made.error().text;
            continue;
        }
        ASSERT_TRUE(made) << made.error().text;
        EXPECT_TRUE(platform::is_temporary_name(made->temp_name)) << made->temp_name;
        auto info = platform::stat_nofollow(made->temp_path());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->kind, platform::FileKind::Regular);
        EXPECT_EQ(info->size, 0u);
        EXPECT_EQ(std::make_pair(info->device, info->inode), std::make_pair(made->device, made->inode));
        // A folder made for the file is the user's alone.
        if (!folder_was_there) EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

        faults.reset();
        auto source = source_with(home.path() / "scritto", "{\"intero\": true}");
        auto committed = platform::commit_download_file(*made, source, 16, c.asked);
        ASSERT_TRUE(committed) << committed.error().text;
        EXPECT_EQ(committed->name, c.made);
        EXPECT_FALSE(committed->unsynced_folder);
        EXPECT_EQ(read_file(folder / c.made), "{\"intero\": true}");
        // The temporary name is gone; whatever held a name before is as it
        // was, and a link led nowhere new.
        auto names_after = names_before;
        names_after.push_back(c.made);
        std::sort(names_after.begin(), names_after.end());
        EXPECT_EQ(names_in(folder), names_after);
        for (const auto& name : names_before) {
            if (fs::is_regular_file(fs::symlink_status(folder / name))) EXPECT_EQ(read_file(folder / name), "KEEP");
        }
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

// What a commit leaves when a step fails or the temporary name was tampered
// with: a whole file under the final name, or nothing at all under it.
TEST(DownloadFile, CommitLeavesAWholeFileOrNone) {
    const std::string content(3 * 1024 * 1024 + 17, 'x');
    struct Case {
        const char* name;
        std::function<void(const platform::DownloadFile& file)> meanwhile;
        platform::FaultInjector injector;
        std::uint64_t stated;  // the size the writer reported
        int error;             // 0: the file is saved whole
        std::size_t left;      // the entries in the folder afterwards
        int unsynced = 0;      // the error of the folder's sync reported with a saved file
    };
    auto impostor = [](const platform::DownloadFile& file) {
        // Made while the created file still exists, so it cannot reuse its inode.
        write_file(file.temp_path() + ".nuovo", "ALTRO");
        fs::rename(file.temp_path() + ".nuovo", file.temp_path());
    };
    auto moved_then_impostor = [impostor](const platform::DownloadFile& file) {
        fs::rename(file.temp_path(), file.temp_path() + ".spostato");
        impostor(file);
    };
    auto no_links = [](platform::FileOp failing, int code) -> platform::FaultInjector {
        return [failing, code](platform::FileOp op, const std::string&) {
            if (op == platform::FileOp::Link) return EPERM;
            return op == failing ? code : 0;
        };
    };
    // The folder's sync, once the file has its final name (the temporary
    // file's own sync is made under its temporary name).
    auto folder_sync_fails = [](bool hard_links) -> platform::FaultInjector {
        return [hard_links](platform::FileOp op, const std::string& path) {
            if (op == platform::FileOp::Link && !hard_links) return EPERM;
            return op == platform::FileOp::Sync && !path.ends_with(platform::TEMPORARY_SUFFIX) ? EIO : 0;
        };
    };
    auto nothing = [](const platform::DownloadFile&) {};
    const std::uint64_t whole = content.size();
    const Case cases[] = {
        {"nothing in the way", nothing, nullptr, whole, 0, 1},
        {"a file system without hard links renames instead", nothing, no_links(platform::FileOp::Rename, 0), whole, 0,
         1},
        {"a failed rename", nothing, no_links(platform::FileOp::Rename, EXDEV), whole, EXDEV, 0},
        {"a failed link falls back to the checked rename", nothing, fail_on(platform::FileOp::Link, EACCES), whole,
         0, 1},
        {"a failed write", nothing, fail_on(platform::FileOp::Write, ENOSPC), whole, ENOSPC, 0},
        {"a failed sync", nothing, fail_on(platform::FileOp::Sync, EIO), whole, EIO, 0},
        // The file is whole under its name before the folder is synced: it
        // is saved, and the failure goes with it.
        {"a failed sync of the folder after the link", nothing, folder_sync_fails(true), whole, 0, 1, EIO},
        {"a failed sync of the folder after the rename", nothing, folder_sync_fails(false), whole, 0, 1, EIO},
        {"a source shorter than the writer reported", nothing, nullptr, whole + 1, EIO, 0},
        {"a source longer than the writer reported", nothing, nullptr, whole - 1, EIO, 0},
        // The open file itself is linked: what took its temporary name is
        // neither saved nor removed, and the file moved away is saved.
        {"the file moved away and another put at its name", moved_then_impostor, nullptr, whole, 0, 3},
        // Without links the name is renamed, and only when it still holds the
        // file created; a file that lost its only name cannot be linked back.
        {"the file moved away and another put at its name, without hard links", moved_then_impostor,
         no_links(platform::FileOp::Rename, 0), whole, ESTALE, 2},
        {"another file renamed over it", impostor, nullptr, whole, ESTALE, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path folder = home.path() / "Scaricati";
        auto made = platform::create_download_file(folder.string());
        ASSERT_TRUE(made) << made.error().text;
        const std::string temp_path = made->temp_path();
        auto source = source_with(home.path() / "scritto", content);
        c.meanwhile(*made);
        std::optional<FaultGuard> faults;
        if (c.injector) faults.emplace(c.injector);

        auto committed = platform::commit_download_file(*made, source, c.stated, "rapporto.json");
        faults.reset();
        if (c.error == 0) {
            ASSERT_TRUE(committed) << committed.error().text;
            EXPECT_EQ(committed->name, "rapporto.json");
            EXPECT_EQ(read_file(folder / "rapporto.json"), content);
            EXPECT_EQ(committed->unsynced_folder ? committed->unsynced_folder->code : 0, c.unsynced);
        } else {
            ASSERT_FALSE(committed);
            EXPECT_EQ(committed.error().code, c.error) << committed.error().text;
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "rapporto.json")));
        }
        EXPECT_EQ(names_in(folder).size(), c.left);
        // A file put at the temporary name is there, untouched.
        if (fs::exists(temp_path)) EXPECT_EQ(read_file(temp_path), "ALTRO");
        EXPECT_EQ(made->dir.fd(), -1) << "the folder is let go";
    }
}

TEST(DownloadFile, AStartUpRemovesOnlyTheTemporaryFilesACrashLeft) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> put;
        bool removed;
    };
    const std::string left = ".vantor-salvataggio-0123456789abcdef.part";
    const Case cases[] = {
        {"a temporary file nobody holds", [&](const fs::path& folder) { write_file(folder / left, "mezzo"); },
         true},
        {"an empty one", [&](const fs::path& folder) { write_file(folder / left, ""); }, true},
        {"a user's file", [](const fs::path& folder) { write_file(folder / "rapporto.json", "KEEP"); }, false},
        {"a name close to the pattern, in capitals",
         [](const fs::path& folder) { write_file(folder / ".vantor-salvataggio-0123456789ABCDEF.part", "KEEP"); },
         false},
        {"a name close to the pattern, one digit short",
         [](const fs::path& folder) { write_file(folder / ".vantor-salvataggio-0123456789abcde.part", "KEEP"); },
         false},
        {"a name close to the pattern, another ending",
         [&](const fs::path& folder) { write_file(folder / (left + ".json"), "KEEP"); }, false},
        {"a link under the pattern",
         [&](const fs::path& folder) {
             write_file(folder / "bersaglio", "KEEP");
             fs::create_symlink(folder / "bersaglio", folder / left);
         },
         false},
        {"a folder under the pattern", [&](const fs::path& folder) { fs::create_directories(folder / left / "x"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path folder = home.path() / "Scaricati";
        fs::create_directories(folder);
        c.put(folder);
        const auto before = names_in(folder);
        EXPECT_EQ(platform::remove_leftover_temporaries(folder.string()), c.removed ? 1u : 0u);
        EXPECT_EQ(names_in(folder).size(), before.size() - (c.removed ? 1 : 0));
        if (!c.removed) EXPECT_EQ(names_in(folder), before);
    }

    // A save still running (its file is held) is left alone; a folder not
    // there is not made.
    TempDir home;
    const fs::path folder = home.path() / "Scaricati";
    auto running = platform::create_download_file(folder.string());
    ASSERT_TRUE(running) << running.error().text;
    EXPECT_EQ(platform::remove_leftover_temporaries(folder.string()), 0u);
    EXPECT_TRUE(fs::exists(running->temp_path()));
    running->file.close();
    EXPECT_EQ(platform::remove_leftover_temporaries(folder.string()), 1u);
    EXPECT_FALSE(fs::exists(running->temp_path()));
    EXPECT_EQ(platform::remove_leftover_temporaries((home.path() / "assente").string()), 0u);
    EXPECT_FALSE(fs::exists(home.path() / "assente"));
}

// Another instance's start-up cleanup, run between the creation of a save's
// temporary file and its lock (the fault injector's hook on the lock), never
// takes the file the save goes on with.
TEST(DownloadFile, ACleanupBetweenCreationAndLockNeverTakesTheSavesFile) {
    struct Case {
        const char* name;
        // Runs once, in the window; `held` may keep the file open and locked.
        std::function<void(const fs::path& folder, const std::string& temp_name, std::optional<platform::File>& held)>
            in_the_window;
        std::size_t left_for_the_next_cleanup;
    };
    const Case cases[] = {
        {"the cleanup removes the new file",
         [](const fs::path& folder, const std::string&, std::optional<platform::File>&) {
             EXPECT_EQ(platform::remove_leftover_temporaries(folder.string()), 1u);
         },
         0},
        {"the cleanup holds the new file's lock",
         [](const fs::path& folder, const std::string& temp_name, std::optional<platform::File>& held) {
             auto dir = platform::open_dir(folder.string());
             ASSERT_TRUE(dir);
             auto opened = platform::open_rw_nofollow_at(*dir, temp_name);
             ASSERT_TRUE(opened);
             auto locked = platform::try_lock_exclusive(*opened);
             ASSERT_TRUE(locked && *locked);
             held = std::move(*opened);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path folder = home.path() / "Scaricati";
        fs::create_directories(folder);
        std::optional<platform::File> held;
        bool done = false, inside = false;
        std::optional<FaultGuard> faults;
        faults.emplace([&](platform::FileOp op, const std::string& path) {
            // The cleanup's own locks, and every lock after the first, go through.
            if (op != platform::FileOp::Lock || done || inside || !platform::is_temporary_name(path)) return 0;
            done = inside = true;
            c.in_the_window(folder, path, held);
            inside = false;
            return 0;
        });
        auto made = platform::create_download_file(folder.string());
        faults.reset();
        ASSERT_TRUE(done);
        ASSERT_TRUE(made) << made.error().text;
        auto info = platform::stat_nofollow(made->temp_path());
        ASSERT_TRUE(info) << "the save's temporary name is gone: " << info.error().text;
        EXPECT_EQ(std::make_pair(info->device, info->inode), std::make_pair(made->device, made->inode));

        // The save is locked: the next cleanup takes only what the one in the
        // window left, and the save goes on to its file.
        held.reset();
        EXPECT_EQ(platform::remove_leftover_temporaries(folder.string()), c.left_for_the_next_cleanup);
        auto source = source_with(home.path() / "scritto", "{\"intero\": true}");
        auto committed = platform::commit_download_file(*made, source, 16, "rapporto.json");
        ASSERT_TRUE(committed) << committed.error().text;
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"rapporto.json"});
        EXPECT_EQ(read_file(folder / "rapporto.json"), "{\"intero\": true}");
    }
}

TEST(DownloadFile, NamesWhyAWriteIntoTheFolderFailed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> after_creation;
        std::uint64_t needed;
        int cause;  // 0: nothing found
        platform::FaultInjector injector;
    };
    const Case cases[] = {
        {"a folder with room for the file", [](const fs::path&) {}, 4096, 0, nullptr},
        {"the folder removed after the file was made", [](const fs::path& folder) { fs::remove_all(folder); }, 4096,
         ENOENT, nullptr},
        {"another folder put at its path",
         [](const fs::path& folder) {
             fs::rename(folder, folder.string() + ".vecchia");
             fs::create_directories(folder);
         },
         4096, ENOENT, nullptr},
        {"less room on the volume than the file needed", [](const fs::path&) {}, std::uint64_t{1} << 62, ENOSPC,
         nullptr},
        // Room the volume shows, refused all the same (a quota).
        {"space the file system refuses", [](const fs::path&) {}, 4096, EDQUOT,
         fail_on(platform::FileOp::Reserve, EDQUOT)},
        {"a file system that cannot make nameless files nor say more", [](const fs::path&) {}, 4096, 0,
         fail_on(platform::FileOp::Reserve, EOPNOTSUPP)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path folder = home.path() / "Scaricati";
        auto made = platform::create_download_file(folder.string());
        ASSERT_TRUE(made) << made.error().text;
        c.after_creation(folder);
        std::optional<FaultGuard> faults;
        if (c.injector) faults.emplace(c.injector);

        auto cause = platform::download_failure_cause(*made, c.needed);
        if (c.cause == 0) {
            EXPECT_FALSE(cause) << cause->text;
            continue;
        }
        ASSERT_TRUE(cause);
        EXPECT_EQ(cause->code, c.cause) << cause->text;
        EXPECT_EQ(cause->text, platform::io_error(c.cause).text);
    }
}

// The same on real volumes: a small full one, a read-only one, and one made
// read-only after the file was made in it.
TEST(DownloadFile, NamesTheCauseOnRealVolumes) {
    TempDir home;
    const fs::path folder = home.path() / "Scaricati";
    fs::create_directories(folder);
    {
        Mount small = Mount::tmpfs(folder, 64 * 1024);
        if (!small.mounted) GTEST_SKIP() << "mounting a test volume is not possible here: " << std::strerror(errno);
        auto made = platform::create_download_file(folder.string());
        ASSERT_TRUE(made) << made.error().text;
        auto too_large = platform::download_failure_cause(*made, 200 * 1024);
        ASSERT_TRUE(too_large);
        EXPECT_EQ(too_large->code, ENOSPC);
        EXPECT_FALSE(platform::download_failure_cause(*made, 1024));

        // A volume with a file open for writing cannot be made read-only.
        made->file.close();
        ASSERT_TRUE(Mount::remount_read_only(folder)) << std::strerror(errno);
        auto read_only_since = platform::download_failure_cause(*made, 1024);
        ASSERT_TRUE(read_only_since);
        EXPECT_EQ(read_only_since->code, EROFS);
        made->dir.close();  // the folder is let go before its volume is unmounted
    }
    Mount read_only = Mount::read_only(folder);
    ASSERT_TRUE(read_only.mounted) << std::strerror(errno);
    auto refused = platform::create_download_file(folder.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EROFS);
}

TEST(DownloadFile, DiscardRemovesOnlyTheFileItMade) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> meanwhile;
        bool left;  // something remains at the name
    };
    const Case cases[] = {
        {"the empty file as it was made", [](const fs::path&) {}, false},
        {"a file written into it", [](const fs::path& file) { write_file(file, "mezzo"); }, false},
        {"another file put at the name",
         [](const fs::path& file) {
             // Made while the first still exists, so it cannot reuse its inode.
             write_file(file.string() + ".nuovo", "ALTRO");
             fs::rename(file.string() + ".nuovo", file);
         },
         true},
        {"a name already removed", [](const fs::path& file) { fs::remove(file); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        auto made = platform::create_download_file((home.path() / "Scaricati").string());
        ASSERT_TRUE(made) << made.error().text;
        c.meanwhile(made->temp_path());
        platform::discard_download_file(*made);
        EXPECT_EQ(fs::exists(made->temp_path()), c.left);
        if (c.left) {
            EXPECT_EQ(read_file(made->temp_path()), "ALTRO");
        }
    }
}

}  // namespace
