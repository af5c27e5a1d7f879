#pragma once
// Going back: when the running release was pulled and the channel list names
// an earlier one, the program downloads it, gives a 10-second notice counted
// from the start, waits while the user types (never beyond 600 seconds from
// the start), records the go-back in update.json, stops the service,
// installs the earlier release and restarts on it. No click is needed.
//
// Threads: start_going_back on the check's task; go_back_task on the blocking
// pool (it sleeps on the application clock between passes of the wait).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/clock.h"
#include "update/record.h"
#include "update/updates.h"

namespace bc::update {

inline constexpr std::chrono::seconds kGoBackNotice{10};
inline constexpr std::chrono::seconds kTypingQuietTime{30};
inline constexpr std::chrono::seconds kLongestGoBackWait{600};

// Starts a go-back to `release` unless one is under way: the "going-back"
// status, the update window without focus, and the task. `texts` are the
// running (pulled) version, the version to go back to and why it was pulled.
void start_going_back(fw::App& app, Release release, GoBack texts);

// Download, wait, record, stop, install, restart; `start` is the go-back's
// start on the monotonic clock.
void go_back_task(fw::App& app, Release release, GoBack texts, fw::Instant start);

// "go-back-failed" with `error`, the guard cleared, the window shown without
// focus.
void report_go_back_failed(fw::App& app, const GoBack& texts, std::string error);

// One pass of the wait: whether it ends, and otherwise what the status says.
struct GoBackPass {
    bool leave = false;
    bool waiting = false;    // the notice is over; waiting for the typing to stop
    std::uint64_t secs = 0;  // seconds of notice left
    bool operator==(const GoBackPass&) const = default;
};

// The user counts as typing while the last report is less than 30 seconds
// old, or later than now. The wait ends after 10 whole seconds when the user
// is not typing, and after 600 whole seconds in any case.
GoBackPass go_back_wait_pass(fw::Instant start, fw::Instant now,
                             std::optional<fw::Instant> last_typing);

}  // namespace bc::update
