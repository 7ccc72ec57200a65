// Model download and hashing figures, printed (never asserted).
//
//   model_download_bench [MiB]     (default 1024)
//
// A random file of that size is served by the loopback HTTPS test server.
// Compares, in one run:
//   - install_catalog_model against `curl -o` alone and `curl -o` + `sha256sum`
//     (wall time, and the time from the server's last byte to the end);
//   - get_managed_models' hashing of the installed file against `sha256sum`.
// Build: ninja -C build bench_model_download. Everything it writes lives in a
// temporary folder that is removed at the end.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "fixtures/https_fixture.hpp"
#include "model_manager.hpp"
#include "util/sha256.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The count starts at the steady clock's own epoch, so a value means something only when
// subtracted from another reading of that clock, as run() does with the server's last-sent time.
double seconds_since_epoch(Clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Returns the wall time of one call in seconds. An exception from the work passes straight
// through, so a failed step yields no figure at all.
template <class F>
double timed(F&& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Random bytes written in 1 MiB blocks; also returns their digest.
std::string make_file(const fs::path& path, std::uint64_t size) {
    // The digest is fed from the same buffer that goes to disk, so the file need not be read back
    // to learn it.
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot create the served file");
    std::vector<std::uint64_t> block((1 << 20) / 8);
    // The seed is fixed, so each run serves the same bytes. It must not be zero: the three
    // shift-and-xor steps below would then give zero for every word.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    Sha256 hasher;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // The last block is cut to what is left. A size of 2.5 MiB would give two full blocks and
        // one of 524,288 bytes, written and hashed alike.
        std::size_t bytes = std::min<std::uint64_t>(block.size() * 8, size - written);
        std::fwrite(block.data(), 1, bytes, out);
        hasher.update(block.data(), bytes);
        written += bytes;
    }
    std::fclose(out);
    return hasher.finish_hex();
}

int run(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    // A shift by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
    const std::uint64_t size = mib << 20;
    test_fixtures::TempDir home;
    test_fixtures::HttpsServer server;
    const std::string digest = make_file(server.root() / "big", size);
    const std::string url = server.url("/f/big");
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);

    // The data folder is redirected before any command runs, because the app resolves it afresh at
    // every use; the install therefore lands under the temporary home.
    ThreadPool tasks("bench-task", 4);
    ThreadPool blocking("bench-blocking", 8);
    AppHandle app;
    app.tasks = &tasks;
    app.blocking = &blocking;
    // These three seams belong together: the catalog entry points at the served file, expects that
    // file's digest and accepts the test server's certificate authority.
    app.seams.catalog_url = url;
    app.seams.catalog_sha256 = digest;
    app.seams.ca_file = server.ca_file();
    std::mutex mutex;
    Clock::time_point installed_at;
    // Stands in for the window broadcast and notes when a payload first or again names
    // "installed"; the last such event of a round is the one that counts.
    app.emit = [&](std::string_view, const std::string& payload) -> Status {
        if (payload.find("\"installed\"") != std::string::npos) {
            std::lock_guard lock(mutex);
            installed_at = Clock::now();
        }
        return {};
    };
    const fs::path model = home.path() / "data/app.pexa.local/models/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
    const fs::path curl_out = home.path() / "curl.out";

    // The start value of 1e9 seconds is above any real timing, so the first round replaces it.
    // Each minimum is kept on its own, so two best figures may come from different rounds.
    double best_curl = 1e9, best_curl_tail = 1e9, best_sum = 1e9, best_ours = 1e9, best_ours_tail = 1e9;
    for (int round = 0; round < 2; ++round) {
        fs::remove(curl_out);
        double curl_s = timed([&] {
            test_fixtures::run_or_throw({"curl", "-sS", "--fail", "--cacert", server.ca_file(), "-o",
                                         curl_out.string(), url});
        });
        // Taken right after curl exits and before the next download can move the server's
        // last-sent time.
        double curl_tail = seconds_since_epoch(Clock::now()) - server.last_sent_seconds().value_or(0);
        double sum_s = timed([&] { test_fixtures::run_or_throw({"sha256sum", curl_out.string()}); });
        fs::remove(curl_out);

        // The model from the previous round must go, or the install could find it in place. The
        // last round's copy stays, since the hashing comparison below reads it.
        fs::remove_all(home.path() / "data");
        double ours_s = timed([&] {
            auto result = install_catalog_model(app, "qwen3-4b-instruct-2507", InstallConfig{});
            if (!result) throw std::runtime_error(result.error());
        });
        double ours_tail = seconds_since_epoch(installed_at) - server.last_sent_seconds().value_or(0);
        best_curl = std::min(best_curl, curl_s);
        best_curl_tail = std::min(best_curl_tail, curl_tail);
        best_sum = std::min(best_sum, sum_s);
        best_ours = std::min(best_ours, ours_s);
        best_ours_tail = std::min(best_ours_tail, ours_tail);
    }

    // Size in MiB over seconds: 1024 MiB in 2 s gives 512 MiB/s.
    auto rate = [&](double s) { return static_cast<double>(size) / (1 << 20) / s; };
    fmt::print("download of {} MiB over loopback HTTPS (best of 2)\n", mib);
    fmt::print("  curl -o                 {:7.3f} s  {:8.1f} MiB/s  last byte -> exit      {:6.3f} s\n", best_curl,
               rate(best_curl), best_curl_tail);
    fmt::print("  curl -o + sha256sum     {:7.3f} s\n", best_curl + best_sum);
    fmt::print("  install_catalog_model   {:7.3f} s  {:8.1f} MiB/s  last byte -> installed {:6.3f} s\n",
               best_ours, rate(best_ours), best_ours_tail);
    // Below 1 means the install was faster. With curl at 2.0 s, sha256sum at 1.0 s and ours at 2.4
    // s, the line shows 1.200 and 0.800.
    fmt::print("  ratio ours / curl alone {:7.3f}   ours / (curl + sha256sum) {:5.3f}\n", best_ours / best_curl,
               best_ours / (best_curl + best_sum));

    // Hashing of the installed file, page cache warm for both.
    double best_list = 1e9, best_sha = 1e9;
    for (int round = 0; round < 3; ++round) {
        best_sha = std::min(best_sha, timed([&] { test_fixtures::run_or_throw({"sha256sum", model.string()}); }));
        best_list = std::min(best_list, timed([&] {
                                 auto listed = get_managed_models(app);
                                 // A listing that does not report the model as installed is no
                                 // valid timing, so it ends the run.
                                 if (!listed || listed->find("\"installed\":true") == std::string::npos)
                                     throw std::runtime_error("model not reported installed");
                             }));
    }
    fmt::print("hashing of the installed file (best of 3)\n");
    fmt::print("  sha256sum               {:7.3f} s  {:8.1f} MiB/s\n", best_sha, rate(best_sha));
    // This quotient is the other way up from the download ratios: above 1 means our hashing is the
    // faster one.
    fmt::print("  get_managed_models      {:7.3f} s  {:8.1f} MiB/s  speed vs sha256sum {:5.2f}x\n", best_list,
               rate(best_list), best_sha / best_list);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Caught here so that the temporary folders are removed on the way out.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        // Without a handler the program could terminate without unwinding the stack, and run()'s
        // local objects would never be destroyed.
        std::fprintf(stderr, "bench_model_download: %s\n", error.what());
        return 1;
    }
}
