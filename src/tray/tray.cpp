/*
 * Builds the tray icon and keeps it up to date. create_tray makes the first menu and registers
 * refresh_tray as the update offer's listener. refresh_tray reads needs from the shell's State and
 * the shortcut problem from TrayState, taking each lock in turn, then rewrites the tooltip, the
 * menu and the main window's badge. build_tray_menu reads the same records plus the channel stored
 * in the update file and the offered version. Clicks come back through on_tray_menu_event and
 * on_tray_icon_event, which match the entry ids set in build_tray_menu.
 */
#include "tray/tray.h"

#include "context/app_context.h"
#include "shell/commands.h"
#include "shell/deep_links.h"
#include "shell/pages.h"
#include "shell/state.h"
#include "tray/desktop_identity.h"
#include "tray/tray_state.h"
#include "tray/update_hooks.h"
#include "update/record.h"
#include "update/update_check.h"
#include "update/updates.h"

namespace bc::tray {

namespace {

constexpr const char* kNothingNeedsYou = "Brindlecove: nothing needs you";

// Example: 0 gives "Needs you" and 3 gives "Needs you (3)".
std::string needs_label(uint32_t needs) {
    if (needs == 0) return "Needs you";
    return "Needs you (" + std::to_string(needs) + ")";
}

// Turns "tray-alerts" and writes the new value to desktop.json.
void toggle_alerts(fw::App& app) {
    bool now_off = false;
    {
        auto state = tray_state(app);
        std::lock_guard lock(state->mutex);
        // The value is flipped and read under one lock, so two quick toggles each see the other's
        // result.
        state->alerts_off = !state->alerts_off;
        now_off = state->alerts_off;
    }
    // The change holds for this run even when the file cannot be written.
    (void)app.settings().set("alerts_off", now_off);
    refresh_tray(app);
}

void switch_channel(fw::App& app, const std::string& channel) {
    // start_check runs, as an asked check, only when update::switch_channel returns true.
    if (update::switch_channel(app, channel)) start_check(app, true);
}

}  // namespace

// Example: 2 needs with a problem give "Brindlecove: 2 things need you" and the problem on a
// second line.
std::string tooltip_text(uint32_t needs, const std::optional<std::string>& shortcut_problem) {
    std::string text;
    if (needs == 0)
        text = kNothingNeedsYou;
    else if (needs == 1)
        text = "Brindlecove: 1 thing needs you";
    else
        text = "Brindlecove: " + std::to_string(needs) + " things need you";
    if (shortcut_problem) text += "\n" + *shortcut_problem;
    return text;
}

std::string update_item_label(const std::optional<std::string>& version) {
    if (version) return "Update to " + *version + "\u2026";
    return "Check for updates";
}

std::string channel_menu_label(const std::string& channel) {
    return std::string("Channel: ") + (channel == "beta" ? "Beta" : "Stable");
}

Result<fw::Menu> build_tray_menu(fw::App& app) {
    // The two locks are taken one after the other, never together, as TrayState's lock rule
    // requires.
    auto state = shell::app_state(app);
    uint32_t needs = 0;
    bool alerts_off = false;
    {
        std::lock_guard lock(state->mutex);
        needs = state->needs;
    }
    {
        auto record = tray_state(app);
        std::lock_guard lock(record->mutex);
        alerts_off = record->alerts_off;
    }
    // The update file is read from disk on each build. Only "beta" counts as beta and any other
    // value counts as stable, so the check marks agree with channel_menu_label.
    const std::string channel = update::load_update_file(state->data_dir).channel;
    const auto offered = offered_version(app);

    using fw::MenuEntry;
    return fw::Menu{
        MenuEntry::item("tray-open", "Open Brindlecove"),
        MenuEntry::item("tray-needs", needs_label(needs)),
        MenuEntry::separator(),
        MenuEntry::check("tray-alerts", "Alerts", !alerts_off),
        MenuEntry::item("tray-logs", "Open log folder"),
        MenuEntry::item("tray-update", update_item_label(offered)),
        MenuEntry::submenu(channel_menu_label(channel),
                           {MenuEntry::check("tray-channel-stable", "Stable", channel != "beta"),
                            MenuEntry::check("tray-channel-beta", "Beta", channel == "beta")}),
        MenuEntry::separator(),
        MenuEntry::item("tray-quit", "Quit Brindlecove", "CmdOrCtrl+Q"),
    };
}

Result<> create_tray(fw::App& app) {
    const auto& icon = app.context().default_window_icon;
    // Without a default window icon the tray is not made and start-up gets the error.
    if (!icon) return fail("the app icon");
    auto menu = build_tray_menu(app);
    if (!menu) return fail(menu.error());

    fw::TrayOptions options;
    options.id = kTrayId;
    options.icon_rgba = icon->rgba;
    options.icon_width = icon->width;
    options.icon_height = icon->height;
    options.icon_name = kThemedIcon;
    // The first tooltip is the text for zero needs; refresh_tray replaces it later.
    options.tooltip = kNothingNeedsYou;
    options.menu = std::move(*menu);
    // A left click is left to on_tray_icon_event, which opens the window instead of the menu.
    options.menu_on_left_click = false;
    options.on_menu = on_tray_menu_event;
    options.on_icon = on_tray_icon_event;
    auto tray = app.create_tray(std::move(options));
    if (!tray) return fail(tray.error());
    // The offer shows in the menu and the tooltip.
    if (auto record = app.try_state<update::Updates>()) record->offer_listener.set(refresh_tray);
    return {};
}

void refresh_tray(fw::App& app) {
    uint32_t needs = 0;
    std::optional<std::string> shortcut_problem;
    {
        auto state = shell::app_state(app);
        std::lock_guard lock(state->mutex);
        needs = state->needs;
    }
    {
        auto record = tray_state(app);
        std::lock_guard lock(record->mutex);
        shortcut_problem = record->shortcut_problem;
    }
    // When the tray is missing, for example before create_tray, the tooltip and menu are skipped
    // but the badge is still set.
    if (auto tray = app.tray(kTrayId)) {
        (void)tray->set_tooltip(tooltip_text(needs, shortcut_problem));
        // A menu that cannot be built leaves the previous one in place.
        if (auto menu = build_tray_menu(app)) (void)tray->set_menu(std::move(*menu));
    }
    if (auto window = app.window(shell::kMainWindow))
        (void)window->set_badge_count(needs > 0 ? std::optional<int64_t>(needs) : std::nullopt);
}

void on_tray_menu_event(fw::App& app, const std::string& id) {
    if (id == "tray-open") {
        shell::show_main_window(app);
    } else if (id == "tray-needs") {
        shell::go_to_path(app, "/queue");
    } else if (id == "tray-alerts") {
        toggle_alerts(app);
    } else if (id == "tray-logs") {
        shell::open_logs(app);
    } else if (id == "tray-update") {
        // With an offer the entry opens the update window; without one it starts an asked check,
        // matching the label from update_item_label.
        if (offered_version(app))
            show_update_window(app, true);
        else
            start_check(app, true);
    } else if (id == "tray-channel-stable") {
        switch_channel(app, "stable");
    } else if (id == "tray-channel-beta") {
        switch_channel(app, "beta");
    } else if (id == "tray-quit") {
        shell::request_quit(app);
    }
}

void on_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event) {
    // Only the release of a left click opens the window. Presses, other buttons and other kinds of
    // event are ignored.
    if (event.kind == fw::TrayIconEvent::Kind::Click &&
        event.button == fw::TrayIconEvent::Button::Left &&
        event.state == fw::TrayIconEvent::ButtonState::Up)
        shell::show_main_window(app);
}

}  // namespace bc::tray
