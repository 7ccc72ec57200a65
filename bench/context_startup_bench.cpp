// What building the application context costs at start-up, and the share of
// the permission catalog in it: wall time of build_context and of the
// catalog alone (first build and median of later ones), and the heap the
// built catalog keeps (glibc's in-use bytes before and after). Prints
// figures only.
//
//   bench_context_startup [rounds, default 200]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "context/permission_catalog.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 200;

    // The first build pays for cold caches and the allocator's first growth,
    // as the real start-up does.
    std::size_t before = heap_in_use();
    auto start = Clock::now();
    PermissionCatalog first = build_permission_catalog();
    double first_us = us_since(start);
    std::size_t kept = heap_in_use() - before;

    std::size_t permissions = 0, sets = 0;
    for (const auto& [key, manifest] : first) {
        permissions += manifest.permissions.size();
        sets += manifest.permission_sets.size();
    }

    start = Clock::now();
    AppContext context = build_context(embedded_assets());
    double context_first_us = us_since(start);

    std::vector<double> catalog_us, context_us;
    for (int i = 0; i < rounds; ++i) {
        start = Clock::now();
        PermissionCatalog catalog = build_permission_catalog();
        catalog_us.push_back(us_since(start));
        start = Clock::now();
        AppContext again = build_context(embedded_assets());
        context_us.push_back(us_since(start));
    }

    std::printf("permission catalog: %zu manifests, %zu permissions, %zu named sets\n", first.size(), permissions,
                sets);
    std::printf("catalog build, first: %.1f us; median of %d: %.1f us\n", first_us, rounds, median(catalog_us));
    std::printf("catalog heap kept: %zu bytes (%.1f KiB)\n", kept, kept / 1024.0);
    std::printf("build_context (catalog included), first: %.1f us; median of %d: %.1f us\n", context_first_us, rounds,
                median(context_us));
    return 0;
}
