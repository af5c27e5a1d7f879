#pragma once
// The tray icon: its tooltip, menu and the main window's badge follow State,
// the stored release channel and the update offer; its menu carries the
// application's everyday actions.
//
// Threads: create_tray and the two handlers on the event-loop thread;
// refresh_tray on any thread (the framework hands tray changes to the loop).
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"

namespace bc::tray {

inline constexpr const char* kTrayId = "brindlecove";

// "Brindlecove: nothing needs you", "... 1 thing needs you", "... {} things
// need you", with the shortcut problem as a second line when there is one.
std::string tooltip_text(uint32_t needs, const std::optional<std::string>& shortcut_problem);

// "Update to {}…" with the offered version, else "Check for updates".
std::string update_item_label(const std::optional<std::string>& version);
// "Channel: Beta" for exactly "beta", "Channel: Stable" for anything else.
std::string channel_menu_label(const std::string& channel);

// Builds the tray icon with the default window icon; an error ends start-up.
Result<> create_tray(fw::App& app);
// The nine entries of the tray menu, from State, update.json and the offer.
Result<fw::Menu> build_tray_menu(fw::App& app);

// Brings tooltip, menu and the main window's badge up to date. Never fails;
// the caller must hold no lock of State or of the update record.
void refresh_tray(fw::App& app);

void on_tray_menu_event(fw::App& app, const std::string& id);
void on_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event);

}  // namespace bc::tray
