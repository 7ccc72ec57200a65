// What one read of the page's file commands costs: read_text_file of a small
// file three folders below a folder grant, through the same command function
// the fs plugin runs (decoding, both gates, the open and the read). Prints
// the median and the 90th percentile of single reads, and of read_dir of the
// file's folder, in wall time and in the thread's CPU time (steadier on a
// loaded machine). Prints figures only.
//
//   bench_fs_read [rounds, default 20000]
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/capability.hpp"
#include "context/fs_commands.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

double thread_cpu_us() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct Timings {
    std::vector<double> wall, cpu;
};

Timings time_calls(int rounds, std::string_view command, const nlohmann::json& args, const FsCall& call,
                               FsLineReaders& readers) {
    Timings timings;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        double cpu_start = thread_cpu_us();
        auto answer = run_fs_command(command, args, call, readers);
        timings.cpu.push_back(thread_cpu_us() - cpu_start);
        timings.wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!answer) {
            std::fprintf(stderr, "%s failed: %s\n", std::string(command).c_str(), answer.error().c_str());
            std::exit(1);
        }
    }
    return timings;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 20000;
    std::string pattern = (std::filesystem::temp_directory_path() / "vantor-fs-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    std::filesystem::path root = std::filesystem::canonical(pattern);
    setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
    std::filesystem::path folder = root / "picked/a/b/c";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "note.md") << std::string(2048, 'x');

    AccessAuthority authority;
    auto grants = authority.resolve_grants("plugin:fs|read_text_file", "main", "main", {true, "app://localhost"});
    if (!grants) return 1;
    FileScope scope;
    scope.allow_picked_folder((root / "picked").string(), true);
    FsCall call{scope, authority.fs_scope(*grants), *DirectoryFolders::current()};
    FsLineReaders readers;

    nlohmann::json read_args = {{"path", (folder / "note.md").string()}};
    nlohmann::json list_args = {{"path", folder.string()}};
    time_calls(rounds / 10, "read_text_file", read_args, call, readers);  // warm caches
    auto reads = time_calls(rounds, "read_text_file", read_args, call, readers);
    auto lists = time_calls(rounds, "read_dir", list_args, call, readers);
    auto print = [&](const char* what, const Timings& t) {
        std::printf("%s: wall median %.2f us (p90 %.2f), CPU median %.2f us (p90 %.2f) over %d calls\n", what,
                    percentile(t.wall, 0.5), percentile(t.wall, 0.9), percentile(t.cpu, 0.5), percentile(t.cpu, 0.9),
                    rounds);
    };
    print("read_text_file (2 KiB, 4 levels below the grant)", reads);
    print("read_dir (1 entry)", lists);
    std::filesystem::remove_all(root);
    return 0;
}
