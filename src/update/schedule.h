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
#include <string>

#include "framework/app.h"

namespace bc::update {

inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kScheduleTick{5};
inline constexpr std::chrono::hours kCheckPeriod{6};

// Clean-up of the system's temporary folder, the went-back notice (kept in
// update.json until dismissed when this is the version gone back to,
// removed otherwise), the notice of an update that could not start, the
// schedule's baseline and the schedule thread.
void update_startup(fw::App& app);

// The sentence of the update window after an update whose program could not
// start was undone; {new} and {old} are the versions.
std::string did_not_start_text(const std::string& new_version, const std::string& old_version);
// The line of an offer, made on a check the user asked for, of a version that could not start
// here before.
std::string could_not_start_before_text(const std::string& version);

// The end of start-up, with or without a release key: tells the watcher of
// an update's start (if one waits) that this program started, then lets the
// update transaction remove what its record says may go. A version an update
// just installed is proven once it has lived kProvingTime and its service
// page loaded or the setup page showed (framework/start_proof.h). Runs on the
// blocking pool.
void finish_start(fw::App& app);

// The program was asked to stop (a signal, Quit): a version an update just
// installed did not fail, and its next start tries it again. Any thread; a
// record another program holds is waited for kStopRecordWait at most, and the
// stop goes on without it.
inline constexpr std::chrono::milliseconds kStopRecordWait{1000};
void note_stop(fw::App& app);

// The schedule thread's body; never returns.
[[noreturn]] void update_schedule_thread(fw::App& app);

}  // namespace bc::update
