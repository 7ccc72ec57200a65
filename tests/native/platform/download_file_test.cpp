#include "platform/download_file.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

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

        auto made = platform::create_download_file(folder.string(), c.asked);
        if (c.made.empty()) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().code, c.error) << made.error().text;
            EXPECT_NE(made.error().text.find(std::strerror(c.error)), std::string::npos) << made.error().text;
            continue;
        }
        ASSERT_TRUE(made) << made.error().text;
        EXPECT_EQ(made->name, c.made);
        EXPECT_EQ(made->path(), (folder / c.made).string());
        auto info = platform::stat_nofollow(made->path());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->kind, platform::FileKind::Regular);
        EXPECT_EQ(info->size, 0u);
        EXPECT_EQ(std::make_pair(info->device, info->inode), std::make_pair(made->device, made->inode));
        // A folder made for the file is the user's alone.
        if (!folder_was_there) EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        // Whatever held a name before is as it was; a link led nowhere new.
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename() != c.made && entry.is_regular_file()) {
                EXPECT_EQ(read_file(entry.path()), "KEEP");
            }
        }
        EXPECT_TRUE(fs::is_empty(outside));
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
        auto made = platform::create_download_file(folder.string(), "rapporto.json");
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
        auto made = platform::create_download_file(folder.string(), "grande.txt");
        ASSERT_TRUE(made) << made.error().text;
        auto too_large = platform::download_failure_cause(*made, 200 * 1024);
        ASSERT_TRUE(too_large);
        EXPECT_EQ(too_large->code, ENOSPC);
        EXPECT_FALSE(platform::download_failure_cause(*made, 1024));

        ASSERT_TRUE(Mount::remount_read_only(folder)) << std::strerror(errno);
        auto read_only_since = platform::download_failure_cause(*made, 1024);
        ASSERT_TRUE(read_only_since);
        EXPECT_EQ(read_only_since->code, EROFS);
        made->dir.close();  // the folder is let go before its volume is unmounted
    }
    Mount read_only = Mount::read_only(folder);
    ASSERT_TRUE(read_only.mounted) << std::strerror(errno);
    auto refused = platform::create_download_file(folder.string(), "rapporto.json");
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
        auto made = platform::create_download_file((home.path() / "Scaricati").string(), "rapporto.json");
        ASSERT_TRUE(made) << made.error().text;
        c.meanwhile(made->path());
        platform::discard_download_file(*made);
        EXPECT_EQ(fs::exists(made->path()), c.left);
        if (c.left) {
            EXPECT_EQ(read_file(made->path()), "ALTRO");
        }
    }
}

}  // namespace
