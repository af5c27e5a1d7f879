#pragma once
// The local pages and the main window.
//
// Threads: any. Window operations are handed to the event-loop thread by the
// framework; toggle_main_window waits for the answers to its two questions.
#include <cstddef>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace bc::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kQuitWindow = "quit";
inline constexpr const char* kUpdateWindow = "update";

// Page data stays small whatever the service or the system writes: a page's
// address is parsed and kept by the web engine, which stalls on huge ones.
inline constexpr std::size_t kPageTextChars = 2000;       // one text in the data
inline constexpr std::size_t kPageDataBytes = 64 * 1024;  // the data's JSON text

// A text from outside (a log line, a system error, a path) as page data may
// hold it: ill-formed UTF-8 replaced by U+FFFD, and when longer than
// kPageTextChars characters, its first ones followed by an ellipsis.
std::string page_text(std::string_view text);

// The address of a local page with its data as the percent-encoded compact
// JSON text in the fragment: page_url("quit.html", {"sessions": 2}) gives
// app://pages.invalid/quit.html#{%22sessions%22:2}. Ill-formed UTF-8 in a
// text of the data is written as U+FFFD.
std::string page_url(const std::string& page, const fw::Json& data);

// A small dialog window of one local page (the quit question, the update
// window): 420 pixels wide, of a fixed size, centred on the screen and
// without the application menu.
struct DialogWindow {
    std::string label;
    std::string url;
    std::string title;
    int height = 0;
    bool always_on_top = false;
    bool focused = true;  // take the focus when first shown
};

// Creates the dialog window. Two callers racing to create it: the second
// creation fails on the label and is dropped, which leaves the one window.
void open_dialog_window(fw::App& app, DialogWindow dialog);

// Loads the page into window "main" and shows the window, without restoring
// or focusing it. Does nothing when there is no window "main".
void show_page(fw::App& app, const std::string& page, const fw::Json& data);

// The same for a local page's whole address (page_url's).
void show_page_at(fw::App& app, const std::string& address);

// Restores, shows and focuses window "main".
void show_main_window(fw::App& app);

// Hides window "main" when it is visible and focused; shows it otherwise.
void toggle_main_window(fw::App& app);

}  // namespace bc::shell
