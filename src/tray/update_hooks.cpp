/*
 * Passes the tray's update requests to the update subsystem unless an UpdateActions record holds
 * the matching function. Each function is tested on its own, so a record may replace one call and
 * keep the other.
 */
#include "tray/update_hooks.h"

#include "update/update_check.h"
#include "update/window.h"

namespace bc::tray {

std::optional<std::string> offered_version(fw::App& app) {
    return update::offered_version(app);
}

void show_update_window(fw::App& app, bool focus) {
    auto actions = app.try_state<UpdateActions>();
    if (actions && actions->show_update_window) return actions->show_update_window(app, focus);
    update::show_update_window(app, focus);
}

void start_check(fw::App& app, bool asked) {
    auto actions = app.try_state<UpdateActions>();
    if (actions && actions->start_check) return actions->start_check(app, asked);
    update::start_check(app, asked);
}

}  // namespace bc::tray
