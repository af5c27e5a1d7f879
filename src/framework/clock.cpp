/*
 * RealClock reads the steady clock, the system clock and CLOCK_BOOTTIME. ManualClock keeps elapsed
 * and suspended time under one mutex. Each sleep enters its deadline in a multiset and waits on
 * one condition variable, which advance() and every sleep's start and end notify. That lets tests
 * wait for sleepers, or for the count of sleeps, before moving time.
 */
#include "framework/clock.h"

#include <time.h>

#include <thread>

namespace bc::fw {

Instant RealClock::now() const {
    return std::chrono::steady_clock::now();
}

int64_t RealClock::system_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Duration RealClock::boot_time() const {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(now.tv_sec) +
                                                std::chrono::nanoseconds(now.tv_nsec));
}

void RealClock::sleep_for(Duration d) {
    std::this_thread::sleep_for(d);
}

ManualClock::ManualClock(int64_t system_ms_at_start) : m_system_start(system_ms_at_start) {}

Instant ManualClock::now() const {
    std::lock_guard lock(m_mutex);
    // Readings start one hour after Instant{} and move only with advance(); suspend() leaves them
    // where they are.
    return Instant{} + std::chrono::hours(1) + m_elapsed;
}

int64_t ManualClock::system_ms() const {
    std::lock_guard lock(m_mutex);
    // Suspended time counts here: starting at 1'700'000'000'000, advance(2s) then suspend(3s)
    // gives 1'700'000'005'000.
    return m_system_start +
           std::chrono::duration_cast<std::chrono::milliseconds>(m_elapsed + m_suspended).count();
}

Duration ManualClock::boot_time() const {
    std::lock_guard lock(m_mutex);
    return std::chrono::hours(1) + m_elapsed + m_suspended;
}

void ManualClock::suspend(Duration d) {
    std::lock_guard lock(m_mutex);
    m_suspended += d;
}

void ManualClock::sleep_for(Duration d) {
    std::unique_lock lock(m_mutex);
    // The deadline is in elapsed time only, so suspend() never brings it closer.
    const Duration deadline = m_elapsed + d;
    // Erasing by this iterator removes only this sleeper's entry when two deadlines are equal.
    const auto mine = m_deadlines.insert(deadline);
    ++m_sleeps;
    // Wakes the wait_for_sleepers and wait_for_sleeps callers, which check the new counts.
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_elapsed >= deadline; });
    m_deadlines.erase(mine);
    m_changed.notify_all();
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(m_mutex);
    m_elapsed += d;
    m_changed.notify_all();
}

int ManualClock::sleepers() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_deadlines.size());
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit,
                              [&] { return static_cast<int>(m_deadlines.size()) >= n; });
}

std::uint64_t ManualClock::sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

bool ManualClock::wait_for_sleeps(std::uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_sleeps >= n; });
}

std::optional<Duration> ManualClock::next_wake() const {
    std::lock_guard lock(m_mutex);
    if (m_deadlines.empty()) return std::nullopt;
    // Zero or negative once advance() has passed the deadline but the sleeper has not yet erased
    // it.
    return *m_deadlines.begin() - m_elapsed;
}

}  // namespace bc::fw
