// Prints the cost of importing 1,000 small DOCX files: cold (every import a
// cache miss: extraction, cache entry, registration) and warm (every import
// a hit), with the time that hashing and extraction alone take over the same
// files, and the floor of a hit: hashing the file plus reading its cached text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "documents/docx_extract.hpp"
#include "documents/docx_import.hpp"
#include "documents/folder_binding.hpp"
#include "documents/registry.hpp"
#include "fixtures/docx_builder.hpp"
#include "util/sha256.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
    constexpr int FILES = 1000;
    std::string base = fs::temp_directory_path() / ("vantor-import-bench-" + std::to_string(::getpid()));
    std::string folder = base + "/docs", root = base + "/orlume-cache";
    fs::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < FILES; ++i) {
        std::string body;
        for (int p = 0; p < 20; ++p)
            body += fixtures::paragraph("Documento " + std::to_string(i) + ", paragrafo " + std::to_string(p) +
                                        ": testo di prova per la ricerca lessicale.");
        std::string path = folder + "/doc-" + std::to_string(i) + ".docx";
        std::ofstream(path, std::ios::binary) << fixtures::build_docx(fixtures::wrap_body(body));
        paths.push_back(path);
    }
    if (!bind_source_folder(root, "k-bench", folder)) return 1;

    std::vector<std::string> cached(FILES);
    auto cold_start = Clock::now();
    for (int i = 0; i < FILES; ++i) {
        auto result = run_docx_import(root, "k-bench", paths[i]);
        if (!result || result->cacheHit) return std::printf("cold import failed\n"), 1;
        cached[i] = result->cachedTextPath;
    }
    double cold = since(cold_start);

    auto warm_start = Clock::now();
    for (int i = 0; i < FILES; ++i) {
        auto result = run_docx_import(root, "k-bench", paths[i]);
        if (!result || !result->cacheHit) return std::printf("warm import failed\n"), 1;
    }
    double warm = since(warm_start);

    std::vector<std::string> bytes;
    for (const auto& path : paths) bytes.push_back(read_all(path));
    auto hash_start = Clock::now();
    for (const auto& b : bytes) (void)sha256_hex(b);
    double hashing = since(hash_start);
    auto extract_start = Clock::now();
    for (const auto& b : bytes) (void)extract_docx_text(b);
    double extraction = since(extract_start);
    auto floor_start = Clock::now();
    for (int i = 0; i < FILES; ++i) (void)(sha256_hex(read_all(paths[i])).size() + read_all(cached[i]).size());
    double hit_floor = since(floor_start);

    auto load_start = Clock::now();
    {
        auto lock = lock_registry(root);
        if (!lock || !load_registry(root)) return 1;
    }
    double one_load = since(load_start);

    std::printf("%d DOCX of %.1f KB each\n", FILES, static_cast<double>(bytes[0].size()) / 1e3);
    std::printf("cold (miss): %.3f s, %.0f files/s; hashing %.1f%%, extraction %.1f%% of it\n", cold, FILES / cold,
                100 * hashing / cold, 100 * extraction / cold);
    std::printf("warm (hit):  %.3f s, %.0f files/s; hashing %.1f%% of it, extraction 0%%\n", warm, FILES / warm,
                100 * hashing / warm);
    std::printf("hit floor (read + hash the DOCX, read the cached text): %.3f s; a hit costs %.1fx the floor "
                "(the rest: binding look-up and registry load under the lock)\n",
                hit_floor, warm / hit_floor);
    std::printf("one registry load of %d records: %.2f ms (each import loads it once, each hit too)\n", FILES,
                one_load * 1e3);
    fs::remove_all(base);
    return 0;
}
