/*
 * Opens or raises the update window and carries out the window's dismiss command. update_later
 * reads the status once, picks the status that follows it and sets it, taking the locks of Updates
 * one at a time. It then dismisses the could-not-start notice on a blocking task and posts the
 * close to the event loop, so the command answers before its window goes.
 */
#include "update/window.h"

#include <variant>

#include "framework/update_transaction.h"
#include "shell/pages.h"
#include "shell/state.h"
#include "update/app_updater.h"
#include "update/record.h"
#include "update/updates.h"

namespace bc::update {

void show_update_window(fw::App& app, Focus focus) {
    const bool take_focus = focus == Focus::Take;
    // An open window is reused: the results of show and set_focus are discarded, and the dialog
    // options below apply only when the window is first created.
    if (auto window = app.window(shell::kUpdateWindow)) {
        (void)window->show();
        if (take_focus) (void)window->set_focus();
        return;
    }
    shell::open_dialog_window(app, {.label = shell::kUpdateWindow,
                                    .url = shell::page_url("update.html", fw::Json::object()),
                                    .title = "Brindlecove update",
                                    .height = 300,
                                    .focused = take_focus});
}

void show_update_window(fw::App& app, bool focus) {
    show_update_window(app, focus ? Focus::Take : Focus::Keep);
}

void update_later(fw::App& app) {
    auto record = updates(app);
    const UpdateStatus current = record->status.get();
    if (std::holds_alternative<status::GoingBack>(current)) {
        // Going back carries on; only the window closes.
    } else if (std::holds_alternative<status::WentBack>(current)) {
        const auto data_dir = shell::app_state(app)->data_dir;
        (void)change_update_file(data_dir, [](UpdateFile& file) { file.went_back.reset(); });
        set_status(*record, status::Idle{});
    } else {
        // Both values are needed: offer_status can still hold a ready status after offer was
        // cleared, for example by a channel switch or a newest verdict, and that case falls back
        // to idle.
        const std::optional<UpdateStatus> ready = record->offer_status.get();
        const bool offered =
            record->offer.with([](const auto& offer) { return offer.has_value(); });
        if (offered && ready)
            set_status(*record, *ready);
        else
            set_status(*record, status::Idle{});
    }
    // The notice of an update that could not start has been seen: it is not shown again.
    if (auto installed = installed_folder(app))
        app.spawn_blocking(
            [folder = std::move(*installed)] { fw::UpdateTransaction(folder).dismiss_notice(); });
    if (auto window = app.window(shell::kUpdateWindow)) {
        // Closed by the event loop after the command has answered.
        app.post([window] { (void)window->close(); });
    }
}

std::optional<std::string> offered_version(fw::App& app) {
    return updates(app)->offer.with([](const auto& offer) -> std::optional<std::string> {
        if (!offer) return std::nullopt;
        return offer->version;
    });
}

}  // namespace bc::update
