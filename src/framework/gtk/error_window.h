#pragma once
// A failure told in a window, for a program started from a menu, where
// nobody reads standard error.
#include <string>

namespace bc::fw::gtk {

// Shows `text` in a modal error window with one Close button, titled with the
// application's name when it has one, and returns once the window is closed.
// The toolkit must have started; on the thread that started it.
void show_error_window(const std::string& text);

}  // namespace bc::fw::gtk
