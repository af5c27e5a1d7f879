#pragma once
// Brings a window's page back when the web engine lets it down: the engine
// process that drew it ended, its load failed on the way to the service, or
// the engine lost the service page's session.
//
// Threads: on_page_event runs on the event-loop thread and never waits; the
// delays before a page is loaded again are slept on a blocking-pool thread,
// with the application's clock.
#include <string>

#include "framework/app.h"

namespace bc::shell {

// The page-event handler of every window.
//
// - The engine ended: the page is loaded again (the main window's service page
//   through a fresh entry address, `page_ready` false until the page calls
//   `ready`; a local page at its own address, which holds its data). The third
//   end of one window's page within a minute pauses it for five minutes;
//   window "main" shows a page that says so, loaded again (a few times at
//   most) when it ends too.
// - A load of the service page failed for a network reason, or the engine lost
//   its session, while the service runs: the page's load decides (page_load.h).
// A failed load answers whether the engine may show its error page.
fw::PageAnswer on_page_event(fw::App& app, const fw::PageEvent& event);

// The kind of stopped page that window "main" shows while its page is paused.
inline constexpr const char* kPageStoppedKind = "page-stopped";

// True when window "main" shows the running service's page and that page has
// called `ready`: its address is on the service's origin, whatever Back or
// Forward did since.
bool service_page_up(fw::App& app);

// Window "main"'s page is wanted now ("Try again" while the service runs, a
// second start, a deep link): a paused page is loaded again at once, and a
// running service's page that is neither up nor loading is entered.
void bring_back_service_page(fw::App& app);

// The application menu's Reload: the service page is entered afresh where it
// is, as any load of it is; a local page is loaded again.
void reload_main_page(fw::App& app);

// Leads window "main" to a fresh entry address of the running service, with
// `page_ready` false, the way a start does; gives false when no service runs.
bool reenter_service_page(fw::App& app, const std::string& to);

}  // namespace bc::shell
