#pragma once
// Update start-up and the check schedule. With a release key built in, the
// update subsystem starts with the application: it clears what the updater
// left in the temporary folder, shows the went-back notice after an automatic
// going back, and runs background checks 20 seconds after start, every six
// hours, and whenever "channel" or "checkAsked" in update.json changes.
//
// Threads: update_startup on the event-loop thread during set-up; the
// schedule is a plain background thread of its own that sleeps on the
// application clock.
#include <chrono>

#include "framework/app.h"

namespace bc::update {

inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kScheduleTick{5};
inline constexpr std::chrono::hours kCheckPeriod{6};

// Clean-up of the system's temporary folder, the went-back notice (kept in
// update.json until dismissed when this is the version gone back to,
// removed otherwise), the schedule's baseline and the schedule thread.
void update_startup(fw::App& app);

// The schedule thread's body; never returns.
[[noreturn]] void update_schedule_thread(fw::App& app);

}  // namespace bc::update
