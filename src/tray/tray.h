#pragma once
// The tray's view of the application: tooltip text, menu and the main
// window's badge follow State.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"

namespace bc::tray {

// "Brindlecove: nothing needs you", "... 1 thing needs you", "... {} things
// need you", with the shortcut problem as a second line when there is one.
std::string tooltip_text(uint32_t needs, const std::optional<std::string>& shortcut_problem);

// Brings tooltip, menu and the main window's badge up to date. Never fails;
// the caller must hold no lock of State or of the update record.
void refresh_tray(fw::App& app);

}  // namespace bc::tray
