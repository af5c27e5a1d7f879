#pragma once
// The local pages and the main window.
//
// Threads: any. Window operations are handed to the event-loop thread by the
// framework; toggle_main_window waits for the answers to its two questions.
#include <string>

#include "framework/app.h"

namespace bc::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kQuitWindow = "quit";
inline constexpr const char* kUpdateWindow = "update";

// The address of a local page with its data as the percent-encoded compact
// JSON text in the fragment: page_url("quit.html", {"sessions": 2}) gives
// app://pages.invalid/quit.html#{%22sessions%22:2}.
std::string page_url(const std::string& page, const fw::Json& data);

// Loads the page into window "main" and shows the window, without restoring
// or focusing it. Does nothing when there is no window "main".
void show_page(fw::App& app, const std::string& page, const fw::Json& data);

// Restores, shows and focuses window "main".
void show_main_window(fw::App& app);

// Hides window "main" when it is visible and focused; shows it otherwise.
void toggle_main_window(fw::App& app);

}  // namespace bc::shell
