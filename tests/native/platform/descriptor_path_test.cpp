#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/https_fixture.hpp"
#include "platform/file_ops.hpp"

namespace {

namespace fs = std::filesystem;
using test_fixtures::read_file;
using test_fixtures::TempDir;

// The descriptor's name leads another process into the folder, whatever
// bytes the folder's own path holds; a process that others may not follow
// gets no such name.
TEST(DescriptorPath, AnotherProcessReachesTheFolderThroughIt) {
    struct Case {
        const char* name;
        std::string folder;
    };
    const Case cases[] = {
        {"a folder named in UTF-8", "Jos\xc3\xa9"},
        {"a folder named in Latin-1", "Jos\xe9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path folder = home.path() / c.folder;
        fs::create_directories(folder);
        auto opened = platform::open_dir(folder.string());
        ASSERT_TRUE(opened) << opened.error().text;
        auto path = platform::descriptor_path(*opened);
        ASSERT_TRUE(path) << path.error().text;
        EXPECT_TRUE(path->starts_with("/proc/")) << *path;
        // A child process of its own, as the web view's are.
        const std::string command = "echo scritto > '" + *path + "/nota'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(read_file(folder / "nota"), "scritto\n");
    }
}

TEST(DescriptorPath, NoneWhenOtherProcessesMayNotFollowThisOne) {
    TempDir home;
    auto opened = platform::open_dir(home.path().string());
    ASSERT_TRUE(opened) << opened.error().text;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_DUMPABLE, 0);
        auto path = platform::descriptor_path(*opened);
        ::_exit(!path && path.error().code == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
