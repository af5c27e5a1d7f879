/*
 * Compares the window manager's active window with a GTK window by their toplevels.
 */
#include "framework/gtk/active_window.h"

namespace bc::fw::gtk {

bool is_active_window(GtkWindow* window) {
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window));
    // A window that is unrealized or hidden has nothing to compare and is never active.
    if (!own || !gtk_widget_get_visible(GTK_WIDGET(window))) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkWindow* active = gdk_screen_get_active_window(gtk_widget_get_screen(GTK_WIDGET(window)));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!active) return false;
    const bool same = gdk_window_get_toplevel(active) == gdk_window_get_toplevel(own);
    g_object_unref(active);
    return same;
}

}  // namespace bc::fw::gtk
