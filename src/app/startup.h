#pragma once
// The process entry's work: registering the shell's handlers, the setup hook
// that creates State and the main window, and the run-event handler that keeps
// the application in the notification area when its windows close.
#include "framework/app.h"

namespace bc::app {

// The handlers the framework is built with.
fw::Builder make_builder();

Result<> setup_app(fw::App& app);
void on_run_event(fw::App& app, fw::RunEvent& event);

// True when the updater settings hold a non-empty "pubkey" text.
bool updater_has_pubkey(const fw::App& app);

// The main window's options: label "main", the splash, 1280 by 800, at least
// 720 by 480, with the navigation guard.
fw::WindowOptions main_window_options();

}  // namespace bc::app
