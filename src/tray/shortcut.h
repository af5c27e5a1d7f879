#pragma once
// The global shortcut that shows or hides the main window.
//
// Threads: the event-loop thread.
#include <string>

#include "framework/app.h"

namespace bc::tray {

inline constexpr const char* kGlobalShortcut = "CommandOrControl+Shift+Space";
inline constexpr const char* kGlobalShortcutText = "Ctrl+Shift+Space";
// Desktops that let their user choose the key keep that choice under this id.
inline constexpr const char* kGlobalShortcutId = "show-hide";
inline constexpr const char* kGlobalShortcutDescription = "Show or hide Brindlecove";

// The tray tooltip's line for a shortcut that is off, with the shortcut's
// text: "Another app uses {}, so the shortcut is off." when another program
// holds the key; "This desktop does not let apps use {}, so the shortcut is
// off." when the desktop gives no way to have it.
std::string shortcut_problem_text(const std::string& shortcut, fw::ShortcutProblem::Kind kind);

// Registers the shortcut. When that fails, now or later (a desktop may ask its
// user first), the program goes on without it: the problem goes into State
// (the tray tooltip's second line), a "shortcut: {}" line to standard error,
// and the tray is refreshed.
void register_global_shortcut(fw::App& app);

// Pressed: toggles the main window. Released: nothing.
void on_global_shortcut(fw::App& app, const std::string& shortcut, fw::ShortcutState state);

}  // namespace bc::tray
