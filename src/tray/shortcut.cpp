/*
 * Registers the global show/hide shortcut and handles both its presses and its failure reports. A
 * failure becomes a sentence stored in TrayState and a log line, and then the tray is refreshed. A
 * press toggles the main window.
 */
#include "tray/shortcut.h"

#include <cstdio>

#include "shell/pages.h"
#include "tray/tray.h"
#include "tray/tray_state.h"

namespace bc::tray {

std::string shortcut_problem_text(const std::string& shortcut, fw::ShortcutProblem::Kind kind) {
    if (kind == fw::ShortcutProblem::Kind::NotOffered)
        return "This desktop does not let apps use " + shortcut + ", so the shortcut is off.";
    return "Another app uses " + shortcut + ", so the shortcut is off.";
}

namespace {

void on_shortcut_problem(fw::App& app, const fw::ShortcutProblem& problem) {
    {
        auto state = tray_state(app);
        std::lock_guard lock(state->mutex);
        // The lock ends before refresh_tray runs, because refresh_tray takes this same lock.
        state->shortcut_problem = shortcut_problem_text(kGlobalShortcutText, problem.kind);
    }
    std::fprintf(stderr, "shortcut: %s\n", problem.message.c_str());
    // The flush makes the line show at once.
    std::fflush(stderr);
    refresh_tray(app);
}

}  // namespace

void register_global_shortcut(fw::App& app) {
    app.register_shortcut({kGlobalShortcutId, kGlobalShortcut, kGlobalShortcutDescription},
                          on_global_shortcut, on_shortcut_problem);
}

void on_global_shortcut(fw::App& app, const std::string&, fw::ShortcutState state) {
    // A release is ignored, so one press toggles the window once.
    if (state == fw::ShortcutState::Pressed) shell::toggle_main_window(app);
}

}  // namespace bc::tray
