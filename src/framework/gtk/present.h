#pragma once
// Bringing a window forward the way the running desktop expects.
#include <gtk/gtk.h>

#include <cstdint>
#include <string>

namespace bc::fw::gtk {

// The X server time in a startup notification id ("..._TIME<n>"); 0 (GDK's
// current time) when it holds none.
std::uint32_t startup_id_time(const std::string& startup_id);

// Shows, raises and focuses the window. With an activation token the request
// carries the user's action: on Wayland through the activation protocol, on
// X11 as the startup notification id and its time, so focus-stealing
// prevention lets the window come forward instead of only flagging it.
void present_window(GtkWindow* window, const std::string& activation_token);

}  // namespace bc::fw::gtk
