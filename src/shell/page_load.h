#pragma once
// The service page's load in window "main": from the moment the window is led
// to an entry address until the page calls `ready`. The load owns one
// deadline (30 seconds) for the whole way in, re-entries included. A load
// that fails is entered again after a second, at most three times in one load
// and three times a minute; a failure past that, or a page that has not come
// up by the deadline, counts like a service that stopped: the service is
// stopped as a quit stops it and the stopped page says that its page did not
// load, and why.
//
// Every way into the service page begins its load here, through
// open_service_page: a start (first or restart, on any port), a re-entry
// after the engine let the page down, "Try again" while the service runs, a
// second start or a deep link that ends a pause, the menu's Reload. The page
// is known to be up in one place (service_page_loaded, from `ready`), and the
// stopped page is given in one place (show_stopped_page).
//
// Threads: any. Nothing here waits on the calling thread: the delays and the
// stop run on blocking-pool threads, with the application's clock; the
// deadline is watched by the service's exit watcher, every half second.
#include <optional>
#include <string>

#include "framework/app.h"
#include "shell/service_page.h"
#include "shell/state.h"

namespace bc::shell {

// The window is about to be led to an entry address: a new load begins, and
// its deadline runs from now. A re-entry goes on with the load under way, if
// any.
void service_page_entering(fw::App& app, StartKind kind);

// The one place where the service page is known to be up (its `ready`): the
// load is over and its deadline no longer applies. Gives the path a deep link
// left waiting, which the caller delivers to the page now.
std::optional<std::string> service_page_loaded(fw::App& app);

// The deadline, looked at by the running service's exit watcher: true, once,
// when the load under way has passed it. The caller holds State's mutex and
// then calls stop_for_overdue_page without it.
bool service_page_overdue(State& state, fw::Instant now);
void stop_for_overdue_page(fw::App& app);

// A load of the running service's page failed (`what` for the log, `reason`
// the engine's text), or the page lost its session: entered again at `to`
// while re-entries are left, else the service is stopped. With no service and
// none starting, the stopped page last shown is shown again: the engine's own
// error page would otherwise take its place (OwnPage: the engine is not to
// show it). Runs on the event-loop thread.
fw::PageAnswer service_page_failed(fw::App& app, const std::string& what, const std::string& reason,
                                   const std::string& to);

// Appends a line of the shell's own to the service log, making the logs
// folder first: a page may go down before the service was ever started.
void log_page_line(const State& state, const std::string& line);

}  // namespace bc::shell
