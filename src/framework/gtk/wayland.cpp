/*
 * Tells whether a GDK display is a Wayland display, and always answers false when GDK is built
 * without Wayland.
 */
#include "framework/gtk/wayland.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace bc::fw::gtk {

bool is_wayland(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
    return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
    (void)display;
    return false;
#endif
}

}  // namespace bc::fw::gtk
