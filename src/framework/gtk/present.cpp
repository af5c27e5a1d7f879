#include "framework/gtk/present.h"

#include <cstdlib>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace bc::fw::gtk {

std::uint32_t startup_id_time(const std::string& startup_id) {
    const auto at = startup_id.rfind("_TIME");
    if (at == std::string::npos) return GDK_CURRENT_TIME;
    const char* digits = startup_id.c_str() + at + 5;
    if (*digits < '0' || *digits > '9') return GDK_CURRENT_TIME;
    char* end = nullptr;
    const unsigned long long time = std::strtoull(digits, &end, 10);
    if (*end != '\0' || time > UINT32_MAX) return GDK_CURRENT_TIME;
    return static_cast<std::uint32_t>(time);
}

void present_window(GtkWindow* window, const std::string& activation_token) {
    if (activation_token.empty()) {
        gtk_window_present_with_time(window, GDK_CURRENT_TIME);
        return;
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // The next focus request of this display activates with the token;
        // a timestamp would take the older path that ignores it.
        gdk_wayland_display_set_startup_notification_id(display, activation_token.c_str());
        gtk_window_present_with_time(window, GDK_CURRENT_TIME);
        return;
    }
#endif
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        // Sets the window's user time from the id and ends the launch
        // feedback the desktop shows for it.
        gtk_window_set_startup_id(window, activation_token.c_str());
        gtk_window_present_with_time(window, startup_id_time(activation_token));
        return;
    }
#endif
    (void)display;
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
}

}  // namespace bc::fw::gtk
