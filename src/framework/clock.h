#pragma once
// Time as the application sees it: a monotonic clock, the system clock in UTC
// milliseconds, and sleeps. Tests use ManualClock and move time by hand.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace bc::fw {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Milliseconds since 1970-01-01 UTC.
    virtual int64_t system_ms() const = 0;
    virtual void sleep_for(Duration d) = 0;
    // Time that also runs while the computer is suspended, for periods meant
    // in the user's time ("every six hours", asleep or not); now() and
    // sleep_for() stand still then. Only the difference of two readings
    // means anything. A clock that cannot tell gives its monotonic time.
    virtual Duration boot_time() const { return now().time_since_epoch(); }
};

class RealClock final : public Clock {
  public:
    Instant now() const override;
    int64_t system_ms() const override;
    void sleep_for(Duration d) override;
    // CLOCK_BOOTTIME on Linux.
    Duration boot_time() const override;
};

// A clock that only moves when advance() is called. Sleepers wake once the
// clock has reached their deadline.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(int64_t system_ms_at_start = 1'700'000'000'000);
    Instant now() const override;
    int64_t system_ms() const override;
    void sleep_for(Duration d) override;

    Duration boot_time() const override;

    void advance(Duration d);
    // The computer sleeps for `d`: the system clock and boot_time() move on,
    // the monotonic clock does not, and no sleeper wakes for it.
    void suspend(Duration d);
    // How many threads are sleeping right now: tests wait for a thread to
    // reach its sleep before moving time.
    int sleepers() const;
    // Waits (in real time, up to `limit`) until at least `n` threads sleep.
    bool wait_for_sleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // How many sleeps have begun so far, and a wait (in real time) until at
    // least `n` have: a thread that sleeps in a loop is back in its sleep once
    // the count has grown, even when the number of sleepers looks the same.
    std::uint64_t sleeps() const;
    bool wait_for_sleeps(std::uint64_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // How long until the earliest sleeper's deadline, counted from now (zero
    // or less: it is due and about to wake); none when nobody sleeps. Shows
    // that a sleeper stays asleep without waiting to see that it does.
    std::optional<Duration> next_wake() const;

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Duration m_elapsed{};
    Duration m_suspended{};
    int64_t m_system_start;
    std::multiset<Duration> m_deadlines;  // one a sleeper
    std::uint64_t m_sleeps = 0;
};

}  // namespace bc::fw
