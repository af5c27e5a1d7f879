/*
 * Worker threads take functions from one mutex-guarded FIFO queue: spawn appends and wakes one
 * worker, and the destructor sets m_stopping, wakes all and joins them. run_guarded prints a
 * task's exception to stderr, so a throwing task never ends its thread.
 */
#include "framework/task_pool.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace bc::fw {

namespace {

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "task failed\n");
    }
}

}  // namespace

TaskPool::TaskPool(unsigned workers) {
    // Zero becomes one, so a spawned task always has a worker to run it.
    if (workers == 0) workers = 1;
    for (unsigned i = 0; i < workers; ++i) m_threads.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
}

void TaskPool::spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
    }
    m_wake.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            // With tasks left, a stopping worker keeps taking them, so everything queued before
            // destruction still runs before the join.
            if (m_queue.empty()) return;
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        run_guarded(fn);
    }
}

void spawn_detached(std::function<void()> fn) {
    try {
        std::thread([fn = std::move(fn)] { run_guarded(fn); }).detach();
    } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::abort();
    }
}

}  // namespace bc::fw
