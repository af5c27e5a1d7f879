/*
 * Sends desktop alerts. show_alert checks TrayState's alerts_off flag under its lock, then hands
 * the rest to a detached task, so the caller returns at once. The task picks who the alert is sent
 * as for the platform: on Windows by testing the program folder for an uninstaller, on Linux from
 * the product name with the fixed desktop entry and icon. It then builds a notification whose
 * click opens the given path, and logs a failure to standard error.
 */
#include "tray/alerts.h"

#include <cstdio>

#include "context/app_context.h"
#include "framework/task_pool.h"
#include "shell/deep_links.h"
#include "tray/desktop_identity.h"
#include "tray/tray_state.h"

namespace bc::tray {

namespace {
constexpr const char* kPowerShellId =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::string alert_app_id(const std::filesystem::path& program_folder,
                         const std::string& identifier) {
    std::error_code ec;
    // An empty folder or an error from the file test falls back to the fixed id. The error is held
    // in ec, not thrown.
    if (!program_folder.empty() &&
        std::filesystem::is_regular_file(program_folder / "uninstall.exe", ec))
        return identifier;
    return kPowerShellId;
}

AlertSender windows_alert_sender(const std::filesystem::path& program_folder,
                                 const std::string& identifier) {
    return {alert_app_id(program_folder, identifier), {}, {}};
}

AlertSender linux_alert_sender(const std::string& product_name) {
    return {product_name, kDesktopEntry, kThemedIcon};
}

void show_alert(fw::App& app, const std::string& title, const std::string& body,
                const std::string& path) {
    {
        auto state = tray_state(app);
        std::lock_guard lock(state->mutex);
        // The lock is released before the task starts, so turning alerts off after this check does
        // not stop an alert that is already on its way.
        if (state->alerts_off) return;
    }
    // The App is captured by pointer and the three texts by value, so the caller's strings may end
    // once show_alert returns.
    fw::App* handle = &app;
    fw::spawn_detached([handle, title, body, path] {
        const auto& config = handle->context().config;
#ifdef _WIN32
        // The id rule looks at the disk afresh for every toast.
        auto folder = handle->resource_dir();
        AlertSender sender =
            windows_alert_sender(folder ? *folder : std::filesystem::path(), config.identifier);
#else
        AlertSender sender = linux_alert_sender(config.product_name);
#endif
        fw::Notification notification{std::move(sender.app_name),
                                      std::move(sender.desktop_entry),
                                      std::move(sender.icon),
                                      title,
                                      body,
                                      [handle, path] { shell::go_to_path(*handle, path); }};
        // A failed notification is only logged; it is not tried again.
        if (auto shown = handle->show_notification(notification); !shown)
            std::fprintf(stderr, "alert: %s\n", shown.error().c_str());
    });
}

}  // namespace bc::tray
