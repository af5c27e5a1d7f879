#pragma once
// The update window (label "update", the page update.html) and what the
// tray and the window's buttons ask of it.
//
// Threads: any. Window requests are carried out on the event-loop thread;
// the parts of Updates are locked one at a time.
#include <optional>
#include <string>

#include "framework/app.h"

namespace bc::update {

enum class Focus { Keep, Take };

// Shows the update window, creating it when there is none (420 by 300, not
// resizable, centred, its menu bar hidden). With Focus::Take the window gets
// the keyboard focus; otherwise it is shown without taking it. The page is
// never reloaded: it polls the status by itself. Failures are ignored.
void show_update_window(fw::App& app, Focus focus);
// The same with a flag, for callers that pass the asked flag of a check.
void show_update_window(fw::App& app, bool focus);

// The command behind "Later", "Close", "Cancel", "Dismiss" and Escape: the
// going-back status stays; a went-back notice is dismissed for good (removed
// from update.json); anything else goes back to the offer's ready status, or
// to "idle" when nothing is on offer. The window is then asked to close.
void update_later(fw::App& app);

// The version text of the release on offer; none when nothing is offered.
std::optional<std::string> offered_version(fw::App& app);

}  // namespace bc::update
