#pragma once
// A fixed set of worker threads fed from one queue. The application keeps two:
// the task pool for asynchronous commands, and the blocking pool for file work
// that a task hands over and waits for.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ThreadPool {
public:
    ThreadPool(std::string name, std::size_t workers);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues the job; it runs on one of the workers. Jobs must not throw.
    void post(std::function<void()> job);

    std::size_t size() const { return m_workers.size(); }

private:
    void work();

    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};
