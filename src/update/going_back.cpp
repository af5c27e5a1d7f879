#include "update/going_back.h"

#include <mutex>
#include <utility>
#include <vector>

#include "shell/state.h"
#include "shell/supervisor.h"
#include "update/app_updater.h"
#include "update/download.h"
#include "update/window.h"

namespace bc::update {

namespace {

constexpr std::chrono::seconds kPass{1};

std::optional<fw::Instant> last_typing(fw::App& app) {
    auto state = shell::app_state(app);
    std::lock_guard lock(state->mutex);
    return state->last_typing;
}

status::GoingBack going_back_status(fw::App& app, const GoBack& texts, bool waiting,
                                    std::uint64_t secs) {
    return status::GoingBack{texts.from, texts.to, texts.why, shell::running_sessions(app),
                             waiting,    secs};
}

}  // namespace

GoBackPass go_back_wait_pass(fw::Instant start, fw::Instant now,
                             std::optional<fw::Instant> last_typing) {
    const bool busy = last_typing && (*last_typing > now || now - *last_typing < kTypingQuietTime);
    const std::uint64_t t =
        now < start ? 0
                    : static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    const auto notice = static_cast<std::uint64_t>(kGoBackNotice.count());
    const auto longest = static_cast<std::uint64_t>(kLongestGoBackWait.count());
    if (t >= longest || (t >= notice && !busy)) return GoBackPass{true, false, 0};
    return GoBackPass{false, t >= notice, t <= notice ? notice - t : 0};
}

void start_going_back(fw::App& app, Release release, GoBack texts) {
    auto record = updates(app);
    const bool under_way =
        record->going_back.with([](bool& going_back) { return std::exchange(going_back, true); });
    if (under_way) return;

    set_status(*record, going_back_status(app, texts, false,
                                          static_cast<std::uint64_t>(kGoBackNotice.count())));
    show_update_window(app, Focus::Keep);
    const fw::Instant start = app.clock().now();
    fw::App* handle = &app;
    app.spawn_blocking(
        [handle, release = std::move(release), texts = std::move(texts), start]() mutable {
            go_back_task(*handle, std::move(release), std::move(texts), start);
        });
}

void go_back_task(fw::App& app, Release release, GoBack texts, fw::Instant start) {
    auto updater = updater_factory(app)->for_release(app);

    // The download; nothing is reported while it runs, and its time
    // counts toward the notice.
    auto installer = updater->download(
        release, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!installer)
        return report_go_back_failed(app, texts, download_error_text(installer.error()));

    // The notice, then as long as the user types.
    for (;;) {
        const GoBackPass pass = go_back_wait_pass(start, app.clock().now(), last_typing(app));
        if (pass.leave) break;
        set_status(app, going_back_status(app, texts, pass.waiting, pass.secs));
        app.clock().sleep_for(kPass);
    }

    // A folder we may not change is found out before anything stops.
    if (auto writable = updater->can_install(); !writable) {
        return report_go_back_failed(app, texts, cannot_update_here(writable.error()));
    }
    if (auto free = updater->record_free(); !free)
        return report_go_back_failed(app, texts, free.error());

    // Recorded before the service stops, so the next start on the
    // earlier release can tell the user what happened.
    const auto data_dir = shell::app_state(app)->data_dir;
    (void)change_update_file(data_dir, [&](UpdateFile& file) { file.went_back = texts; });
    shell::stop_runtime(app);

    // Install and restart.
    auto installed = updater->install(release, *installer);
    installer = std::vector<std::uint8_t>();
    if (installed) {
        app.restart();
        return;
    }

    // The earlier release is not installed: undo the record and bring the
    // service back through the prerequisite check. The schedule does not go
    // back to it again in this run, so the sentence stays until the user acts.
    (void)change_update_file(data_dir, [](UpdateFile& file) { file.went_back.reset(); });
    updates(app)->refused.with([&](auto& refused) { refused.insert(release.version); });
    shell::resume_after_failed_install(app);
    // The sentence follows "did not work: " in the window.
    report_go_back_failed(app, texts, "it could not be installed (" + installed.error() + ").");
}

void report_go_back_failed(fw::App& app, const GoBack& texts, std::string error) {
    auto record = updates(app);
    set_status(*record, status::GoBackFailed{texts.from, texts.to, texts.why, std::move(error)});
    record->going_back.set(false);
    show_update_window(app, Focus::Keep);
}

}  // namespace bc::update
