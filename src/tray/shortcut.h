#pragma once
// The global shortcut that shows or hides the main window.
//
// Threads: the event-loop thread.
#include <string>

#include "framework/app.h"

namespace bc::tray {

inline constexpr const char* kGlobalShortcut = "CommandOrControl+Shift+Space";
inline constexpr const char* kGlobalShortcutText = "Ctrl+Shift+Space";

// "Another app uses {}, so the shortcut is off." with the shortcut's text.
std::string shortcut_problem_text(const std::string& shortcut);

// Registers the shortcut. When that fails, start-up goes on without it: the
// problem goes into State (the tray tooltip's second line), a "shortcut: {}"
// line to standard error, and the tray is refreshed.
void register_global_shortcut(fw::App& app);

// Pressed: toggles the main window. Released: nothing.
void on_global_shortcut(fw::App& app, const std::string& shortcut, fw::ShortcutState state);

}  // namespace bc::tray
