#pragma once
// Starting, watching, restarting and stopping the Brindlecove service.
//
// Threads: start_gate starts a thread of its own; start_runtime and
// runtime_stopped run on the thread that calls them (the start gate, an exit
// watcher, a failed start); stop_runtime runs wherever the shell stops the
// service (the event-loop thread or an update task).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.h"
#include "support/process.h"

namespace bc::shell {

enum class StartKind;

// The 48-character token of one start, from the system's secure random source.
std::string make_token(size_t length = 48);

// The port the service reports: a line that, trimmed, is a JSON object whose
// "port" is an unsigned integer below 65536.
std::optional<uint16_t> port_from_line(std::string_view line);

// The one way to ask for the service: starts a new start gate (the
// prerequisite check, then the service or the setup page) unless a start is
// under way, which this one then joins, or the service runs, whose page is
// then brought back into window "main". Never a second service.
// TryAgain (the stopped page's "Try again") also forgets the stops counted for
// the restart delays, when this call begins a start; a service that runs, or
// one starting, keeps them.
enum class GateAsk { Start, TryAgain };
void start_gate(fw::App& app, GateAsk ask);
inline void start_gate(fw::App& app) {
    start_gate(app, GateAsk::Start);
}
// Counts a start as under way (State's `starts_under_way`) until the handle
// is let go: a restart, or a stop that ends on the stopped page.
std::shared_ptr<void> count_start(fw::App& app);
void startup_gate_thread(fw::App& app);

// Starts the service once; a start that fails and may be retried is retried
// on this thread, after the restart policy's delay.
void start_runtime(fw::App& app, StartKind kind);

// A stop of the service: restarts it after the policy's delay, or shows the
// stopped page when the policy gives up. Returns when that is done.
void runtime_stopped(fw::App& app, const std::string& reason);

// Drops stops older than 60 seconds, adds now, and gives the delay before the
// next start in seconds, or none when the policy gives up.
std::optional<int> restart_delay(std::deque<fw::Instant>& restarts, fw::Instant now);

// The stopped page's data: {"kind", "why", "log"} with the log's last lines,
// kept small enough for a page address.
fw::Json stopped_page_data(fw::App& app, const std::string& kind, const std::string& why);
// The one place window "main" is given the stopped page: the service is not
// running and will not be started again by itself.
void show_stopped_page(fw::App& app, const std::string& kind, const std::string& why);

// Sets `quitting`, takes the service out of State and stops it: standard input
// closed, up to 10 seconds to exit, then killed.
void stop_runtime(fw::App& app);

// Closes the service's standard input (its request to stop), waits up to 10
// seconds for it to exit, then kills it. Runs on the calling thread.
void stop_child_gracefully(fw::Clock& clock, proc::Child child);

// Takes the running service out of State without quitting, for a caller that
// stops it and shows why: its exit watcher then ends without a restart. None
// when no service runs, when it has exited (its watcher restarts it) or when
// the shell is quitting (the quit stops it).
std::optional<proc::Child> take_service_out(fw::App& app);

// After an install that stopped the service and failed: no longer quitting,
// and the service comes back through a new start gate.
void resume_after_failed_install(fw::App& app);

void sidecar_exit_watch_thread(fw::App& app, uint64_t generation);

}  // namespace bc::shell
