#include "tray/alerts.h"

#include <cstdio>

#include "context/app_context.h"
#include "framework/task_pool.h"
#include "shell/deep_links.h"
#include "shell/state.h"

namespace bc::tray {

namespace {
constexpr const char* kPowerShellId =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::string alert_app_id(const std::filesystem::path& program_folder,
                         const std::string& identifier) {
    std::error_code ec;
    if (!program_folder.empty() &&
        std::filesystem::is_regular_file(program_folder / "uninstall.exe", ec))
        return identifier;
    return kPowerShellId;
}

void show_alert(fw::App& app, const std::string& title, const std::string& body,
                const std::string& path) {
    {
        auto state = shell::app_state(app);
        std::lock_guard lock(state->mutex);
        if (state->alerts_off) return;
    }
    fw::App* handle = &app;
    fw::spawn_detached([handle, title, body, path] {
        auto folder = handle->resource_dir();
        const std::string id = alert_app_id(folder ? *folder : std::filesystem::path(),
                                            handle->context().config.identifier);
        fw::Notification notification{id, title, body,
                                      [handle, path] { shell::go_to_path(*handle, path); }};
        if (auto shown = handle->show_notification(notification); !shown)
            std::fprintf(stderr, "alert: %s\n", shown.error().c_str());
    });
}

}  // namespace bc::tray
