#pragma once
// A value behind its own lock. The lock is held only while a copy is taken, a
// value is replaced or the function given to with() runs, so callers can
// never forget it. with() must stay short: no waits, window operations, file
// access or other locks inside it.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

namespace bc::update {

template <class T>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T value) : m_value(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    void set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }

    // Runs fn on the value under the lock and gives fn's result. A holder
    // that fails part-way may have left the value half-changed, so an
    // exception out of fn ends the process instead of releasing the lock.
    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard lock(m_mutex);
        try {
            return std::forward<F>(fn)(m_value);
        } catch (const std::exception& error) {
            fatal(error.what());
        } catch (...) {
            fatal("unknown exception");
        }
    }

  private:
    [[noreturn]] static void fatal(const char* what) {
        std::fprintf(stderr, "fatal internal error: a holder of an update lock failed (%s)\n",
                     what);
        std::abort();
    }

    mutable std::mutex m_mutex;
    T m_value{};
};

}  // namespace bc::update
