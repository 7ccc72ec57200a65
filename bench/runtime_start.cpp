// Time from start_managed_runtime to "ready", split into hashing, the rest of
// the start (port probe and spawn) and the readiness wait; and our file
// hashing against sha256sum on the same file. Uses 127.0.0.1:18080.
//
//   bench_runtime_start [MiB of model file, default 256] [rounds, default 5]
//       the fake llama-server answering at once, over a random model file
//   bench_runtime_start --tiny-model [rounds, default 5]
//       the real llama-server beside this program (built by scripts/setup)
//       loading the tiny test model
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model_manager.hpp"
#include "model_runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. Needs at least one value. For an even
// count it picks the upper of the two middle values: of four samples, the third smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::string(argv[1]) == "--tiny-model";
    std::size_t mib = !tiny && argc > 1 ? std::stoul(argv[1]) : 256;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 5;  // --tiny-model stands where the size would

    // The process id keeps the folders of two simultaneous runs apart.
    auto root = std::filesystem::temp_directory_path() / ("vantor-bench-runtime-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);

    ThreadPool tasks("bench-task", 4);
    ThreadPool blocking("bench-blocking", 4);
    ManagedRuntime runtime;
    AppHandle app;
    app.tasks = &tasks;
    app.blocking = &blocking;
    app.runtime = &runtime;
    // Only the random-file mode swaps in the fake server. The tiny model needs the real one, so
    // the seam stays unset and the default beside the executable applies.
    if (!tiny) app.seams.companion = FAKE_LLAMA_SERVER;

    // The path comes from the app's own lookup, so the file is put where the catalog entry expects
    // it. This relies on XDG_DATA_HOME having been set above.
    auto model = *model_file_path(app, catalog_entry(app));
    std::filesystem::create_directories(model.parent_path());
    if (tiny) {
        auto build = std::filesystem::path(VANTOR_BINARY_DIR);
        std::string command = "/usr/bin/python3 '" VANTOR_SOURCE_DIR "/tests/fixtures/make_tiny_model.py' '" +
                              (build / "runtime-sidecar/llama.cpp").string() + "' '" + model.string() + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "the tiny model could not be made (is llama-server built? run scripts/setup)\n");
            return 1;
        }
    } else {
        // The stream closes at the end of this branch, which flushes it; the size and digest taken
        // below depend on the complete file.
        std::ofstream file(model, std::ios::binary);
        std::mt19937_64 random(42);
        // 131,072 words of 8 bytes make 1 MiB, so the loop writes one block per requested MiB.
        std::vector<std::uint64_t> block(1 << 17);
        for (std::size_t i = 0; i < mib; ++i) {
            for (auto& word : block) word = random();
            file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    // The temporary stream is destroyed at the end of the statement, so the mode file is complete
    // before the fake server starts.
    if (!tiny) std::ofstream(model.string() + ".mode") << "load-ms 0\n";
    const double file_mib = static_cast<double>(std::filesystem::file_size(model)) / (1 << 20);

    auto digest = sha256_file(model);
    if (!digest) {
        std::fprintf(stderr, "hash failed: %s\n", digest.error().c_str());
        return 1;
    }
    // The catalog's built-in digest does not describe a file generated here, so this file's own
    // digest takes its place before the first start.
    app.seams.catalog_sha256 = *digest;

    std::vector<double> hash_ms, sha256sum_ms, start_ms, wait_ms, total_ms;
    for (int round = 0; round < rounds; ++round) {
        // Hashing is timed alone first, because its share of the start can only be worked out by
        // subtraction in the report.
        auto t = Clock::now();
        (void)sha256_file(model);
        hash_ms.push_back(ms_since(t));

        t = Clock::now();
        // The figure includes starting a shell and the sha256sum process, not just the hashing.
        std::string command = "sha256sum '" + model.string() + "' > /dev/null";
        if (std::system(command.c_str()) != 0) return 1;
        sha256sum_ms.push_back(ms_since(t));

        // This start point is kept until the runtime is ready, so the total covers both the start
        // and the wait; the second clock reading below covers the wait alone.
        t = Clock::now();
        auto started = start_managed_runtime(app);
        start_ms.push_back(ms_since(t));
        if (!started) {
            std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
            return 1;
        }
        auto w = Clock::now();
        auto ready = wait_managed_runtime_ready(app);
        wait_ms.push_back(ms_since(w));
        total_ms.push_back(ms_since(t));
        if (!ready) {
            std::fprintf(stderr, "wait failed: %s\n", ready.error().c_str());
            return 1;
        }
        (void)stop_runtime_process(app);
    }

    // The split is an estimate from two separate medians. A start of 180 ms with 150 ms of hashing
    // leaves 30 ms for probe and spawn, and noise can shift that remainder.
    double hash = median(hash_ms), start = median(start_ms);
    std::printf("%s, model file: %.1f MiB, %d rounds (medians)\n",
                tiny ? "real llama-server, tiny model" : "fake llama-server", file_mib, rounds);
    std::printf("start_managed_runtime -> ready: %8.1f ms\n", median(total_ms));
    std::printf("  hashing (sha256_file):         %8.1f ms\n", hash);
    std::printf("  port probe + spawn (rest):     %8.1f ms\n", start - hash);
    std::printf("  readiness polling:             %8.1f ms\n", median(wait_ms));
    // MiB times 1000 over milliseconds gives MiB/s: 256 MiB in 200 ms is 1280 MiB/s.
    std::printf("hashing throughput: ours %.0f MiB/s, sha256sum %.0f MiB/s (%.1f ms)\n",
                file_mib * 1000.0 / hash, file_mib * 1000.0 / median(sha256sum_ms),
                median(sha256sum_ms));
    std::filesystem::remove_all(root);
    return 0;
}
