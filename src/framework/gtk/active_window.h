#pragma once
// Whether the window manager reports a window as the active one.
#include <gtk/gtk.h>

namespace bc::fw::gtk {

// True when the window manager's active window (_NET_ACTIVE_WINDOW) is this
// window. Needed beside GTK's own focus flag: while a global shortcut's key
// grab is active, X tells GTK that the focus left, although the window
// keeps it.
bool is_active_window(GtkWindow* window);

}  // namespace bc::fw::gtk
