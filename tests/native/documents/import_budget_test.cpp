#include "documents/import_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Many threads reserving at once never hold more than the budget together,
// a request above the whole budget is served alone, and every one is served.
TEST(ImportBudget, NeverHandsOutMoreThanTheBudget) {
    ImportBudget budget(100);
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> most{0};
    std::atomic<int> served{0};
    const std::uint64_t sizes[] = {10, 60, 100, 250, 1, 40, 99, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                std::uint64_t want = sizes[(t + round) % std::size(sizes)];
                auto lease = budget.reserve(want);
                EXPECT_EQ(lease.bytes(), std::min<std::uint64_t>(want, 100));
                std::uint64_t now = held += lease.bytes();
                for (std::uint64_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {}
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                held -= lease.bytes();
                ++served;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(served, 16 * 50);
    EXPECT_LE(most.load(), 100u);
    EXPECT_EQ(budget.in_use(), 0u);
}

// Requests are served in the order they came: a small one does not pass a
// large one that is waiting for room. The large one asks for so much that
// the small one cannot be held beside it, so the order in which the two
// threads count is the order in which they were served.
TEST(ImportBudget, ServesInOrder) {
    ImportBudget budget(100);
    auto first = budget.reserve(70);
    std::atomic<int> order{0};
    int large_at = 0, small_at = 0;
    std::thread large([&] {
        auto lease = budget.reserve(95);
        large_at = ++order;
    });
    while (budget.waiting() < 1) std::this_thread::yield();
    std::thread small([&] {
        auto lease = budget.reserve(10);
        small_at = ++order;
    });
    while (budget.waiting() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(order, 0) << "10 bytes would fit beside the 70, but the 95 asked first";
    first.release();
    large.join();
    small.join();
    EXPECT_EQ(large_at, 1);
    EXPECT_EQ(small_at, 2);
}

}  // namespace
