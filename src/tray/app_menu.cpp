/*
 * Builds the application menu and acts on its item ids: history and reload on the main window,
 * quit, three zoom commands and the Go entries. The zoom factor lives in TrayState, so each step
 * multiplies the last stored value; next_zoom computes and clamps that step. Go entries are looked
 * up in kGoPages, which maps each menu id to the page name sent to the page in a "navigate" event.
 */
#include "tray/app_menu.h"

#include <array>
#include <utility>

#include "shell/commands.h"
#include "shell/page_recovery.h"
#include "shell/pages.h"
#include "tray/tray_state.h"

namespace bc::tray {

namespace {

// The ids must match the Go submenu items built in build_app_menu; an id missing here makes its
// menu entry do nothing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kGoPages{{
    {"go-queue", "queue"},
    {"go-sessions", "sessions"},
    {"go-changes", "changes"},
    {"go-files", "files"},
}};

void zoom(fw::App& app, fw::Window& window, double factor) {
    auto state = tray_state(app);
    // The stored and the applied factor change together: the web view is set
    // before the lock is released. This is the one window operation made under
    // TrayState's lock: menu events arrive on the event-loop thread, where
    // set_zoom changes the web view at once.
    std::lock_guard lock(state->mutex);
    // Example: from 1.0, zoom-in gives 1.1, then 1.21; from 2.9, zoom-in gives 3.19, which is
    // clamped to 3.0.
    state->zoom = next_zoom(state->zoom, factor);
    (void)window.set_zoom(state->zoom);
}

}  // namespace

double next_zoom(double current, double factor) {
    // The exact comparison holds because callers pass the constant kZoomReset itself. Without this
    // test a factor of 0 would give 0 and be clamped to ZOOM_MIN.
    if (factor == kZoomReset) return 1.0;
    const double x = factor * current;
    // Example: from 0.55, zoom-out gives 0.5; a further zoom-out gives about 0.4545, which is
    // clamped back to 0.5.
    if (x < ZOOM_MIN) return ZOOM_MIN;
    if (x > ZOOM_MAX) return ZOOM_MAX;
    return x;
}

// The App is not used, so every call builds the same menu.
Result<fw::Menu> build_app_menu(fw::App&) {
    using fw::MenuEntry;
    using Stock = MenuEntry::Stock;
    return fw::Menu{
        MenuEntry::submenu(
            "Brindlecove",
            {MenuEntry::predefined(Stock::About, "About Brindlecove"), MenuEntry::separator(),
             MenuEntry::item("quit", "Quit Brindlecove", "CmdOrCtrl+Q")}),
        MenuEntry::submenu("Edit",
                           {MenuEntry::predefined(Stock::Undo), MenuEntry::predefined(Stock::Redo),
                            MenuEntry::separator(), MenuEntry::predefined(Stock::Cut),
                            MenuEntry::predefined(Stock::Copy), MenuEntry::predefined(Stock::Paste),
                            MenuEntry::predefined(Stock::SelectAll)}),
        MenuEntry::submenu(
            "View", {MenuEntry::item("reload", "Reload", "CmdOrCtrl+R"),
                     MenuEntry::item("back", "Back", "Alt+Left"),
                     MenuEntry::item("forward", "Forward", "Alt+Right"), MenuEntry::separator(),
                     MenuEntry::item("zoom-reset", "Actual Size", "CmdOrCtrl+0"),
                     MenuEntry::item("zoom-in", "Zoom In", "CmdOrCtrl+="),
                     MenuEntry::item("zoom-out", "Zoom Out", "CmdOrCtrl+-")}),
        MenuEntry::submenu("Go", {MenuEntry::item("go-queue", "Needs you", "CmdOrCtrl+1"),
                                  MenuEntry::item("go-sessions", "Sessions", "CmdOrCtrl+2"),
                                  MenuEntry::item("go-changes", "Changes", "CmdOrCtrl+3"),
                                  MenuEntry::item("go-files", "Files", "CmdOrCtrl+4")}),
        MenuEntry::submenu("Window", {MenuEntry::predefined(Stock::Minimize),
                                      MenuEntry::predefined(Stock::CloseWindow)}),
    };
}

// Every id returns early when the main window is missing, even reload and quit, which do not use
// the window object.
void on_app_menu_event(fw::App& app, const std::string& id) {
    auto window = app.window(shell::kMainWindow);
    if (!window) return;
    if (id == "back") {
        (void)window->eval("history.back()");
    } else if (id == "forward") {
        (void)window->eval("history.forward()");
    } else if (id == "reload") {
        shell::reload_main_page(app);
    } else if (id == "quit") {
        shell::request_quit(app);
    } else if (id == "zoom-in") {
        // Zoom-out multiplies by the inverse of ZOOM_STEP, so one step in and one step out return
        // to about the earlier factor, unless clamping took part.
        zoom(app, *window, ZOOM_STEP);
    } else if (id == "zoom-out") {
        zoom(app, *window, kZoomOutFactor);
    } else if (id == "zoom-reset") {
        zoom(app, *window, kZoomReset);
    } else {
        // An id found neither above nor in kGoPages is ignored. Example: "go-changes" emits
        // "navigate" with {"page":"changes"}.
        for (const auto& [entry, page] : kGoPages)
            if (id == entry) (void)window->emit("navigate", fw::Json{{"page", std::string(page)}});
    }
}

}  // namespace bc::tray
