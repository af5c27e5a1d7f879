#pragma once
// The async runtime's fixed pool of workers and its growing blocking pool.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bc::fw {

class TaskPool {
  public:
    explicit TaskPool(unsigned workers);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> fn);

  private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// Blocking work gets a thread of its own, so a long wait never holds up the
// workers of the fixed pool.
void spawn_detached(std::function<void()> fn);

}  // namespace bc::fw
