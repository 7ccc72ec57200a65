// Prints the cost of importing 1,000 small DOCX files: cold (every import a
// cache miss: extraction, cache entry, registration) and warm (every import
// a hit), with the time that hashing and extraction alone take over the same
// files, and the floor of a hit: hashing the file plus reading its cached text.
//
// Then the memory of imports that run at once through the import command
// (8 text-heavy documents of 30 MB, cold and warm, and 8 hostile files of
// each kind), and the cost of an import of a file edited many times.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "documents/docx_extract.hpp"
#include "documents/docx_import.hpp"
#include "documents/folder_binding.hpp"
#include "documents/registry.hpp"
#include "documents/text_cache.hpp"
#include "docx_import_memory.hpp"
#include "fixtures/docx_builder.hpp"
#include "util/sha256.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A file that cannot be opened comes back as an empty string, because the stream iterator is then
// at its end from the start.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the bytes are
// in place before an import opens the path.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A document of about `size` bytes whose XML part is stored, not deflated:
// paragraphs of words drawn by a small generator, so every seed gives
// another text and nothing compresses it away.
std::string text_heavy_docx(std::size_t size, unsigned seed) {
    static const char* const WORDS[] = {"relazione", "bilancio", "verbale", "riunione", "progetto", "consiglio",
                                        "fornitore", "contratto", "scadenza", "allegato", "revisione", "sezione"};
    std::string body;
    body.reserve(size + 4096);
    // Unsigned arithmetic wraps, and the odd multiplier keeps different seeds apart: seed 0 starts
    // at 1, and no two seeds share a starting state.
    std::uint32_t state = seed * 2654435761u + 1;
    // The body may pass `size` by at most one paragraph: 40 words of up to 13 bytes (nine letters,
    // three digits, a space) make 520 bytes plus markup. The 4096 spare bytes reserved above are
    // there for that overshoot.
    while (body.size() < size) {
        std::string words;
        for (int i = 0; i < 40; ++i) {
            state = state * 1664525u + 1013904223u;
            // The word comes from the upper half of the state, since the low bits of a generator
            // that wraps at 2^32 repeat after short cycles.
            words += WORDS[(state >> 16) % 12];
            words += std::to_string(state % 1000);
            words += ' ';
        }
        body += fixtures::paragraph(words);
    }
    return fixtures::build_zip({{"word/document.xml", fixtures::wrap_body(body), false}});
}

// Both figures are resident totals, so the peak contains the baseline; the cost of the imports is
// the difference. `count` must be the number of paths handed to the scenario, or the "imported"
// ratio means nothing.
void print_outcome(const char* what, const import_memory::Outcome& outcome, int count) {
    std::printf("%-44s peak %6.1f MB (%.1f MB before the imports); %d/%d imported%s%s\n", what,
                static_cast<double>(outcome.peak) / 1e6, static_cast<double>(outcome.baseline) / 1e6, outcome.succeeded,
                count, outcome.first_failure.empty() ? "" : "; refused: ", outcome.first_failure.c_str());
}

// Writes all the input files first, then runs one child per scenario. The children share the
// `data` folder, so what one of them caches is there for the next, and the order of the calls
// decides which run is cold.
void memory_of_simultaneous_imports(const std::string& base) {
    constexpr int AT_ONCE = 8;
    std::string folder = base + "/memoria", data = base + "/data";
    fs::create_directories(folder);
    std::vector<std::string> large, wide, controls;
    for (int i = 0; i < AT_ONCE; ++i) {
        large.push_back(folder + "/grande-" + std::to_string(i) + ".docx");
        // The index is the seed, so the eight files differ in content as well as in name.
        write_bytes(large.back(), text_heavy_docx(30'000'000, static_cast<unsigned>(i)));
    }
    {
        std::string bytes = fixtures::wide_zip(1'200'001, fixtures::wrap_body(fixtures::paragraph("indice")));
        // Runs to AT_ONCE inclusive and so writes nine copies: one for the run on its own, eight
        // for the simultaneous run.
        for (int i = 0; i <= AT_ONCE; ++i) {
            wide.push_back(folder + "/indice-" + std::to_string(i) + ".docx");
            write_bytes(wide.back(), bytes);
        }
        std::printf("hostile index: %.1f MB, 1,200,001 entries; ", static_cast<double>(bytes.size()) / 1e6);
    }
    {
        // The string holds 33,554,132 characters, 300 short of 32 MiB, before the paragraph and
        // body markup are added. Unlike text_heavy_docx, the ZIP entry below does not ask for
        // stored data, hence a file measured in KB.
        std::string xml = fixtures::wrap_body(fixtures::paragraph(std::string((32u << 20) - 300, '\x01')));
        std::string bytes = fixtures::build_zip({{"word/document.xml", xml}});
        xml = {};
        for (int i = 0; i < AT_ONCE; ++i) {
            controls.push_back(folder + "/controlli-" + std::to_string(i) + ".docx");
            write_bytes(controls.back(), bytes);
        }
        std::printf("hostile controls: %.1f KB holding 32 MiB of U+0001\n", static_cast<double>(bytes.size()) / 1e3);
    }
    ::malloc_trim(0);  // the children start from what this process keeps resident
    std::printf("%d text-heavy DOCX of %.1f MB each (XML stored, about 27 MB of text)\n", AT_ONCE,
                static_cast<double>(fs::file_size(large[0])) / 1e6);
    // Has to come before the warm line: this child fills the cache under `data`, and the next one
    // imports the same unchanged paths and finds it filled.
    print_outcome("8 x 30 MB at once, cold (extraction):", import_memory::simultaneous_imports(data, folder, large), AT_ONCE);
    print_outcome("8 x 30 MB at once, warm (cache hits):", import_memory::simultaneous_imports(data, folder, large), AT_ONCE);
    // Takes the ninth copy and then drops it from the list, so the simultaneous run below gets
    // exactly eight paths that no earlier scenario imported.
    print_outcome("1 x hostile index:", import_memory::simultaneous_imports(data, folder, {wide.back()}), 1);
    wide.pop_back();
    print_outcome("8 x hostile index at once:", import_memory::simultaneous_imports(data, folder, wide), AT_ONCE);
    print_outcome("8 x hostile controls at once:", import_memory::simultaneous_imports(data, folder, controls), AT_ONCE);
    std::printf("(target: under 400 MB for the 8 x 30 MB imports)\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument both parts run; "memory" runs the memory part alone; any other word
    // skips it and goes straight to the timings.
    std::string only = argc > 1 ? argv[1] : "";
    constexpr int FILES = 1000;
    std::string base = fs::temp_directory_path() / ("vantor-import-bench-" + std::to_string(::getpid()));
    std::string folder = base + "/docs", root = base + "/orlume-cache";
    fs::create_directories(folder);
    // Runs before the thousand files are built and held, because the children are forked from this
    // process and inherit what it has resident.
    if (only.empty() || only == "memory") memory_of_simultaneous_imports(base);
    // The comma operator removes the working folder first and then returns 0.
    if (only == "memory") return fs::remove_all(base), 0;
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
    // The imports below name the source "k-bench", so its folder is bound before the first of
    // them.
    if (!bind_source_folder(root, "k-bench", folder)) return 1;

    std::vector<std::string> cached(FILES);
    auto cold_start = Clock::now();
    for (int i = 0; i < FILES; ++i) {
        auto result = run_docx_import(root, "k-bench", paths[i]);
        // A hit here would mean that the cache was not empty and would make the cold figure too
        // low, so the run stops instead of printing it. The warm loop makes the opposite check.
        if (!result || result->cacheHit) return std::printf("cold import failed\n"), 1;
        // Kept for the floor measurement, which reads the cached texts directly.
        cached[i] = result->cachedTextPath;
    }
    double cold = since(cold_start);

    auto warm_start = Clock::now();
    for (int i = 0; i < FILES; ++i) {
        auto result = run_docx_import(root, "k-bench", paths[i]);
        if (!result || !result->cacheHit) return std::printf("warm import failed\n"), 1;
    }
    double warm = since(warm_start);

    // All files are loaded before the clocks start, so the hashing and extraction figures contain
    // no disk reads; the floor further down includes them on purpose.
    std::vector<std::string> bytes;
    for (const auto& path : paths) bytes.push_back(read_all(path));
    auto hash_start = Clock::now();
    for (const auto& b : bytes) (void)sha256_hex(b);
    double hashing = since(hash_start);
    auto extract_start = Clock::now();
    for (const auto& b : bytes) (void)extract_docx_text(b);
    double extraction = since(extract_start);
    auto floor_start = Clock::now();
    // Does the least a hit must do, one file at a time as the warm loop does, so the two totals
    // can be divided: 0.30 s warm over a floor of 0.10 s prints as 3.0x.
    for (int i = 0; i < FILES; ++i) (void)(sha256_hex(read_all(paths[i])).size() + read_all(cached[i]).size());
    double hit_floor = since(floor_start);

    // One load from disk (the folder changed a while ago) and one from the
    // copy in memory that every later import uses.
    std::ofstream(root + "/registry-v1/.tmp-bench.part") << "x";
    // Adding and removing this file changes the folder's modification time but leaves no entry
    // behind, so the first timed load has to go to disk.
    fs::remove(root + "/registry-v1/.tmp-bench.part");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The time covers taking the lock as well as loading. It is computed before `lock` is
    // destroyed, so the release is not counted, and the lock is free again for the next call.
    auto timed_load = [&] {
        auto start = Clock::now();
        auto lock = lock_registry(root);
        if (!lock || !load_registry(root)) std::exit(1);
        return since(start);
    };
    // These two calls cannot be swapped: the first load is the one from disk, and it leaves the
    // copy that the second one finds.
    double disk_load = timed_load();
    double memory_load = timed_load();

    // One file edited many times: warm imports after the first and after the
    // fiftieth edit, which find as many cache entries as the path keeps.
    std::string edited = folder + "/modificato.docx";
    // Each edit number gives the file new content. The import right after the write absorbs the
    // miss untimed; then 20 imports of the unchanged file are averaged, so 0.010 s in total
    // returns 0.0005 s, printed as 0.50 ms.
    auto warm_after_edit = [&](int edit) {
        std::ofstream(edited, std::ios::binary | std::ios::trunc)
            << fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("Versione " + std::to_string(edit))));
        if (!run_docx_import(root, "k-bench", edited)) std::exit(1);
        auto start = Clock::now();
        for (int i = 0; i < 20; ++i)
            if (!run_docx_import(root, "k-bench", edited)) std::exit(1);
        return since(start) / 20;
    };
    double after_first = warm_after_edit(1), after_last = 0;
    // Every pass overwrites the result, so only the fiftieth edit is reported; the earlier ones
    // are there to pile up cache entries for the path.
    for (int edit = 2; edit <= 50; ++edit) after_last = warm_after_edit(edit);
    std::size_t entries = 0;
    // Counts folders only and leaves out names starting with a dot; each true condition adds one.
    for (const auto& entry : fs::directory_iterator(cache_path_folder(root, edited)))
        entries += entry.is_directory() && !entry.path().filename().string().starts_with(".");

    // The size shown is that of the first file; the others differ only in the digits of their
    // number.
    std::printf("%d DOCX of %.1f KB each\n", FILES, static_cast<double>(bytes[0].size()) / 1e3);
    // Hashing and extraction were timed in separate passes, so their shares need not add up to
    // 100%; the remainder includes writing the cache entry and the registration.
    std::printf("cold (miss): %.3f s, %.0f files/s; hashing %.1f%%, extraction %.1f%% of it\n", cold, FILES / cold,
                100 * hashing / cold, 100 * extraction / cold);
    std::printf("warm (hit):  %.3f s, %.0f files/s; hashing %.1f%% of it, extraction 0%%\n", warm, FILES / warm,
                100 * hashing / warm);
    std::printf("hit floor (read + hash the DOCX, read the cached text): %.3f s; a hit costs %.1fx the floor "
                "(the rest: binding look-up and registry load under the lock)\n",
                hit_floor, warm / hit_floor);
    std::printf("one registry load of %d records: %.2f ms from disk, %.2f ms from the copy in memory (each import "
                "loads it once, each hit too)\n",
                FILES + 1, disk_load * 1e3, memory_load * 1e3);
    std::printf("a warm import of a file edited 50 times: %.2f ms after the 1st edit, %.2f ms after the 50th "
                "(%zu cache entries kept for its path)\n",
                after_first * 1e3, after_last * 1e3, entries);
    fs::remove_all(base);
    return 0;
}
