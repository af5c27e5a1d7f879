#pragma once
// The tray's and the application menu's own record: what they show and keep
// for the life of the process. Created by the setup hook next to the shell's
// State and kept by the framework's managed state.
//
// Locks: `mutex` guards every field. It is never held together with the
// shell's locks, nor across a wait, a sleep, a process start or a call into
// another subsystem. Window operations happen outside it too, with one
// exception: the application menu's zoom (tray/app_menu.cpp) sets the web
// view's zoom while it holds `mutex`, so that the stored and the shown factor
// never differ.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.h"

namespace bc::tray {

struct TrayState {
    explicit TrayState(bool alerts_off) : alerts_off(alerts_off) {}

    std::mutex mutex;
    double zoom = 1.0;
    // Why the global shortcut is off, shown under the tray's tooltip.
    std::optional<std::string> shortcut_problem;
    bool alerts_off = false;
};

// A new shared reference to the TrayState; ends the process when none is registered.
inline std::shared_ptr<TrayState> tray_state(fw::App& app) {
    return app.state<TrayState>();
}

}  // namespace bc::tray
