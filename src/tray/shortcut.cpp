#include "tray/shortcut.h"

#include <cstdio>

#include "shell/pages.h"
#include "shell/state.h"
#include "tray/tray.h"

namespace bc::tray {

std::string shortcut_problem_text(const std::string& shortcut) {
    return "Another app uses " + shortcut + ", so the shortcut is off.";
}

void register_global_shortcut(fw::App& app) {
    auto registered = app.register_shortcut(kGlobalShortcut, on_global_shortcut);
    if (registered) return;
    {
        auto state = shell::app_state(app);
        std::lock_guard lock(state->mutex);
        state->shortcut_problem = shortcut_problem_text(kGlobalShortcutText);
    }
    std::fprintf(stderr, "shortcut: %s\n", registered.error().c_str());
    std::fflush(stderr);
    refresh_tray(app);
}

void on_global_shortcut(fw::App& app, const std::string&, fw::ShortcutState state) {
    if (state == fw::ShortcutState::Pressed) shell::toggle_main_window(app);
}

}  // namespace bc::tray
