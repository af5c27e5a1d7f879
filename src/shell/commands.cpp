/*
 * Implements the shell-only commands against the shared application state and its windows. `ready`
 * marks the service page loaded and forwards any path a deep link left waiting. Quitting either
 * ends at once or goes through a single quit window.
 */
#include "shell/commands.h"

#include "shell/page_load.h"
#include "shell/pages.h"
#include "shell/state.h"
#include "shell/supervisor.h"

namespace bc::shell {

fw::Json ready_reply() {
    return fw::Json{{"version", "0.1.0"},
                    {"commands", {"notify", "needs_count", "ready", "typing"}}};
}

fw::Json ready(fw::App& app, const std::optional<std::string>&) {
    // Takes the waiting path and clears it, so a later `ready` navigates nowhere.
    const std::optional<std::string> path = service_page_loaded(app);
    if (path) {
        if (auto window = app.window(kMainWindow))
            (void)window->emit("navigate", fw::Json{{"path", *path}});
    }
    return ready_reply();
}

void typing(fw::App& app) {
    const auto now = app.clock().now();
    auto state = app_state(app);
    std::lock_guard lock(state->mutex);
    state->last_typing = now;
}

void retry(fw::App& app) {
    start_gate(app, GateAsk::TryAgain);
}

void open_logs(fw::App& app) {
    auto state = app_state(app);
    (void)app.open_path(state->data_dir / "logs");
}

void request_quit(fw::App& app) {
    // With no running sessions there is nothing to confirm, so the program quits without asking.
    const uint32_t sessions = running_sessions(app);
    if (sessions == 0) {
        quit_now(app);
        return;
    }
    // An open quit window is only focused, so asking again never opens a second one.
    if (auto window = app.window(kQuitWindow)) {
        (void)window->set_focus();
        return;
    }
    open_dialog_window(app, {.label = kQuitWindow,
                             .url = page_url("quit.html", fw::Json{{"sessions", sessions}}),
                             .title = "Quit Brindlecove?",
                             .height = 190,
                             .always_on_top = true});
}

void quit_now(fw::App& app) {
    // New starts are held off before the service stops, and the exit comes last.
    app.stop_taking_starts();
    stop_runtime(app);
    app.exit(0);
}

void cancel_quit(fw::App& app) {
    auto window = app.window(kQuitWindow);
    if (!window) return;
    // The close happens after the command has answered.
    app.post([window] { (void)window->close(); });
}

}  // namespace bc::shell
