/*
 * Workers sleep on one condition variable, take jobs from a shared queue in posting order, and on
 * destruction drain it before being joined.
 */
#include "platform/thread_pool.hpp"

#include <pthread.h>

ThreadPool::ThreadPool(std::string name, std::size_t workers) : m_name(std::move(name)) {
    if (workers == 0) workers = 1;
    m_workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        m_workers.emplace_back([this] { work(); });
        // Linux refuses names longer than 15 bytes; "vantor-blocking" just fits.
        pthread_setname_np(m_workers.back().native_handle(), m_name.substr(0, 15).c_str());
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& worker : m_workers) worker.join();
}

void ThreadPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void ThreadPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // An empty queue here means stopping, so jobs already queued still run first.
            if (m_queue.empty()) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs unlocked, so other workers proceed and a job may itself post.
        job();
    }
}
