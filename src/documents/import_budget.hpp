#pragma once
// The memory that DOCX imports may hold at once. An import holds its DOCX
// (up to 64 MiB), and on a cache miss the XML part (up to 32 MiB) and the
// text (up to 32 MiB) beside it; several large imports at once (the page
// re-indexes every source together at start-up) would add all of that up.
// Each import reserves what it may hold before it reads the DOCX and gives
// it back when its answer is made, so all imports together stay within one
// fixed budget.
//
// Reservations are served in the order they were asked for, so a large
// import is never starved by a stream of small ones; one that asks for more
// than the whole budget waits until nothing else is reserved and then holds
// the whole budget. A waiting import holds nothing, so no two can wait on
// each other.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class ImportBudget {
public:
    explicit ImportBudget(std::uint64_t total) : m_total(total) {}
    ImportBudget(const ImportBudget&) = delete;
    ImportBudget& operator=(const ImportBudget&) = delete;

    // A reservation; given back when destroyed. An empty lease holds nothing.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept : m_budget(other.m_budget), m_bytes(other.m_bytes) { other.m_budget = nullptr; }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }
        void release();
        std::uint64_t bytes() const { return m_budget ? m_bytes : 0; }

    private:
        friend class ImportBudget;
        Lease(ImportBudget* budget, std::uint64_t bytes) : m_budget(budget), m_bytes(bytes) {}
        ImportBudget* m_budget = nullptr;
        std::uint64_t m_bytes = 0;
    };

    // Waits until the bytes (at most the whole budget) can be reserved.
    [[nodiscard]] Lease reserve(std::uint64_t bytes);

    std::uint64_t in_use() const;
    // How many reservations are waiting for room.
    std::uint64_t waiting() const;

private:
    void give_back(std::uint64_t bytes);

    const std::uint64_t m_total;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_in_use = 0;
    std::uint64_t m_next_ticket = 0;
    std::uint64_t m_serving = 0;
};

// The budget of all imports of the process: 256 MiB, room for two of the
// largest imports at once or several small ones.
ImportBudget& import_budget();

// What an import of a DOCX of the stated size may hold at its peak: the
// DOCX, then the XML part and the text (each at its limit).
std::uint64_t import_memory_estimate(std::uint64_t docx_size);
