#include "app/startup.h"

#include <cstdio>

#include "app/dispatcher.h"
#include "context/app_context.h"
#include "framework/data_folder.h"
#include "framework/start_proof.h"
#include "shell/deep_links.h"
#include "shell/page_recovery.h"
#include "shell/pages.h"
#include "shell/runtime_command.h"
#include "shell/service_page.h"
#include "shell/state.h"
#include "shell/supervisor.h"
#include "support/atomic_file.h"
#include "tray/app_menu.h"
#include "tray/shortcut.h"
#include "tray/tray.h"
#include "tray/tray_state.h"
#include "update/app_updater.h"
#include "update/schedule.h"
#include "update/updates.h"

namespace bc::app {

using namespace shell;

fw::Builder make_builder() {
    fw::Builder builder;
    builder.commands = command_table();
    builder.setup = setup_app;
    builder.on_run_event = on_run_event;
    builder.on_page_event = on_page_event;
    builder.on_second_instance = on_second_instance;
    return builder;
}

bool updater_has_pubkey(const fw::App& app) {
    const auto& settings = app.context().config.plugin_settings;
    auto updater = settings.find("updater");
    if (updater == settings.end() || !updater->is_object()) return false;
    auto key = updater->find("pubkey");
    return key != updater->end() && key->is_string() && !key->get<std::string>().empty();
}

fw::WindowOptions main_window_options() {
    fw::WindowOptions options;
    options.label = kMainWindow;
    options.url = page_url("index.html", fw::Json::object());
    options.title = "Brindlecove";
    options.width = 1280;
    options.height = 800;
    options.min_size = std::pair{720, 480};
    options.menu_hidden = true;
    options.on_navigation = guard_navigation;
    options.on_new_window = on_main_new_window;
    return options;
}

Result<> setup_app(fw::App& app) {
    // 1. The data folder.
    auto data_dir = app.app_data_dir();
    if (!data_dir) return fail(data_dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*data_dir, ec);
    if (ec) return fail(fw::data_folder_problem(*data_dir, ec));
    // What saves killed half-way left there (a power loss): this instance owns the folder, and
    // nothing saves in it yet.
    remove_interrupted_saves_in(*data_dir);

    // 2. Alerts: only the JSON value true switches them off.
    bool alerts_off = false;
    if (auto value = app.settings().get("alerts_off"))
        alerts_off = value->is_boolean() && value->get<bool>();

    // 3. How to start the service.
    auto resources = app.resource_dir();
    RuntimeCommand command = resolve_runtime_command(
        resources ? std::optional<std::filesystem::path>(*resources) : std::nullopt);

    // 4-5. Shared records.
    app.manage(std::make_shared<update::Updates>());
    fw::track_start_proof(app, [](fw::App& running) { return update::installed_folder(running); });
    app.manage(std::make_shared<State>(*data_dir, std::move(command)));
    app.manage(std::make_shared<tray::TrayState>(alerts_off));

    // 6. The application menu.
    auto menu = tray::build_app_menu(app);
    if (!menu) return fail(menu.error());
    if (auto set = app.set_app_menu(std::move(*menu), tray::on_app_menu_event); !set) return set;

    // 7-8. The main window, its menu bar hidden from the start.
    auto window = app.create_window(main_window_options());
    if (!window) return fail(window.error());

    // 9. The tray icon.
    if (auto tray = tray::create_tray(app); !tray) return tray;

    // 10. The global shortcut; start-up goes on without it.
    tray::register_global_shortcut(app);

    // 11. Deep links handed over by later starts.
    app.listen_app_event(fw::kDeepLinkEvent, on_deep_link);

    // 12. A deep link among the arguments opens with the first service page.
    if (auto path = first_deep_link_path(app.args())) {
        auto state = app_state(app);
        std::lock_guard lock(state->mutex);
        state->pending_path = *path;
    }

    // 13. The start gate.
    start_gate(app);

    // 14. The update machinery runs only with a release key built in.
    if (updater_has_pubkey(app)) update::update_startup(app);

    // Start-up is complete: an update that installed this program stands.
    update::finish_start(app);
    return {};
}

void on_run_event(fw::App& app, fw::RunEvent& event) {
    switch (event.kind) {
        case fw::RunEvent::Kind::WindowCloseRequested:
            if (event.window_label != kMainWindow) return;
            event.prevent();
            if (auto window = app.window(kMainWindow)) (void)window->hide();
            return;
        case fw::RunEvent::Kind::ExitRequested: {
            if (event.exit_code) return;
            bool quitting = false;
            {
                auto state = app_state(app);
                std::lock_guard lock(state->mutex);
                quitting = state->quitting;
            }
            if (!quitting) event.prevent();
            return;
        }
        case fw::RunEvent::Kind::Exit:
            if (event.exit_code == 0) update::note_stop(app);
            return;
        case fw::RunEvent::Kind::StopRequested: {
            app.stop_taking_starts();
            fw::App* handle = &app;
            // Beside the stop, never before it: a record another program holds does not hold
            // the stop back.
            app.spawn_blocking([handle] { update::note_stop(*handle); });
            // As a quit with no sessions, but off the loop: the stop may take
            // ten seconds, and a second signal meanwhile must still be seen.
            app.spawn_blocking([handle] {
                // A signal can come before the setup hook made State.
                if (handle->try_state<State>()) stop_runtime(*handle);
                handle->exit(0);
            });
            return;
        }
        default:
            return;
    }
}

}  // namespace bc::app
