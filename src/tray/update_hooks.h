#pragma once
// What the tray asks of the update subsystem: the version on offer, the
// update window and an update check.
//
// Threads: offered_version any; the other two on the event-loop thread.
#include <functional>
#include <optional>
#include <string>

#include "framework/app.h"

namespace bc::tray {

// The version text of the release on offer (Updates.offer); none when nothing
// is offered.
std::optional<std::string> offered_version(fw::App& app);

// The update window and the update check. They are the update subsystem's;
// a record of this type in the managed state takes their place (tests use it
// to watch the tray's calls).
struct UpdateActions {
    std::function<void(fw::App&, bool focus)> show_update_window;
    std::function<void(fw::App&, bool asked)> start_check;
};

void show_update_window(fw::App& app, bool focus);
void start_check(fw::App& app, bool asked);

}  // namespace bc::tray
