#pragma once
// Whether GTK runs on a Wayland compositor rather than an X server.
#include <gdk/gdk.h>

namespace bc::fw::gtk {

// True for a Wayland display; false for X11 and when there is no display.
bool is_wayland(GdkDisplay* display);

}  // namespace bc::fw::gtk
