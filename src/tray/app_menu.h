#pragma once
// The application menu: reload and history of the page shown, the zoom
// factor, the Go entries that switch the service page's views, and quit,
// beside the platform's own edit and window entries.
//
// Threads: the event-loop thread.
#include <string>

#include "framework/app.h"

namespace bc::tray {

inline constexpr double ZOOM_STEP = 1.1;
inline constexpr double ZOOM_MIN = 0.5;
inline constexpr double ZOOM_MAX = 3.0;
// The double nearest to 1/1.1: zooming out multiplies by it.
inline constexpr double kZoomOutFactor = 0.9090909090909091;
// The factor that stands for "back to 1.0".
inline constexpr double kZoomReset = 0.0;

// One zoom step from `current` with factor f: 1.0 for a reset, else f times
// the current factor kept within [ZOOM_MIN, ZOOM_MAX].
double next_zoom(double current, double factor);

// The five submenus: Brindlecove, Edit, View, Go, Window.
Result<fw::Menu> build_app_menu(fw::App& app);

// Acts on window "main" only; ignores every event when it does not exist.
void on_app_menu_event(fw::App& app, const std::string& id);

}  // namespace bc::tray
