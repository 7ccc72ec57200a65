#include "documents/import_budget.hpp"

#include <malloc.h>

#include <algorithm>

#include "documents/docx_extract_core.hpp"
#include "documents/text_cache.hpp"

ImportBudget::Lease& ImportBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        m_budget = other.m_budget;
        m_bytes = other.m_bytes;
        other.m_budget = nullptr;
    }
    return *this;
}

void ImportBudget::Lease::release() {
    if (m_budget) m_budget->give_back(m_bytes);
    m_budget = nullptr;
}

ImportBudget::Lease ImportBudget::reserve(std::uint64_t bytes) {
    bytes = std::min(bytes, m_total);
    std::unique_lock lock(m_mutex);
    std::uint64_t ticket = m_next_ticket++;
    m_changed.wait(lock, [&] { return ticket == m_serving && m_in_use + bytes <= m_total; });
    m_in_use += bytes;
    ++m_serving;
    lock.unlock();
    // The next in line may fit beside this one.
    m_changed.notify_all();
    return Lease(this, bytes);
}

std::uint64_t ImportBudget::in_use() const {
    std::lock_guard lock(m_mutex);
    return m_in_use;
}

std::uint64_t ImportBudget::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_next_ticket - m_serving;
}

void ImportBudget::give_back(std::uint64_t bytes) {
    {
        std::lock_guard lock(m_mutex);
        m_in_use -= bytes;
    }
    m_changed.notify_all();
}

namespace {

// The budget counts what imports hold, which only bounds the process's
// memory if what they free goes back to the system. By default the
// allocator raises its threshold for mapped blocks to the size of the last
// one freed, so after the first large import every later DOCX, XML part and
// text comes from the heaps of the worker threads, which keep it when it is
// freed: a pool of workers would end up holding several imports' worth each.
// A fixed threshold keeps every large buffer mapped and returns it on free.
ImportBudget& make_budget() {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    static ImportBudget budget(256u << 20);
    return budget;
}

}  // namespace

ImportBudget& import_budget() {
    static ImportBudget& budget = make_budget();
    return budget;
}

std::uint64_t import_memory_estimate(std::uint64_t docx_size) {
    return docx_size + DOCUMENT_XML_LIMIT + CACHED_TEXT_LIMIT;
}
