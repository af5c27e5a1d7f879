#pragma once
// A failure told in a window, for a program started from a menu, where
// nobody reads standard error; and a wait told the same way.
#include <functional>
#include <string>

namespace bc::fw::gtk {

// Shows `text` in a modal error window with one Close button, titled with the
// application's name when it has one, and returns once the window is closed.
// The toolkit must have started; on the thread that started it.
void show_error_window(const std::string& text);

// Shows `text` in a window titled `title` with one Close button until `done`
// gives true (checked a few times a second) or the user closes the window:
// true when `done` came first. The window is gone when it returns. The
// toolkit must have started; on the thread that started it.
bool show_waiting_window(const std::string& title, const std::string& text,
                         const std::function<bool()>& done);

}  // namespace bc::fw::gtk
