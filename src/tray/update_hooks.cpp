#include "tray/update_hooks.h"

#include "update/updates.h"

namespace bc::tray {

std::optional<std::string> offered_version(fw::App& app) {
    auto offer = update::updates(app)->offer.get();
    if (!offer) return std::nullopt;
    return offer->version;
}

void show_update_window(fw::App& app, bool focus) {
    auto actions = app.try_state<UpdateActions>();
    if (actions && actions->show_update_window) actions->show_update_window(app, focus);
}

void start_check(fw::App& app, bool asked) {
    auto actions = app.try_state<UpdateActions>();
    if (actions && actions->start_check) actions->start_check(app, asked);
}

}  // namespace bc::tray
