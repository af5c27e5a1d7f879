#include "update/schedule.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "context/app_context.h"
#include "shell/state.h"
#include "support/utf8.h"
#include "update/app_updater.h"
#include "update/check.h"
#include "update/record.h"
#include "update/updates.h"
#include "update/window.h"

namespace bc::update {

void remove_updater_leftovers(const std::filesystem::path& folder, std::string_view product_name) {
    namespace fs = std::filesystem;
    const std::string prefix = std::string(product_name) + "-";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = utf8::replace_invalid(it->path().filename().string());
        if (!name.starts_with(prefix) || name.find("-updater-") == std::string::npos) continue;
        // A link is removed itself; what it points to is left alone.
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

void update_startup(fw::App& app) {
    // 1. What an earlier updater left behind.
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (!ec) remove_updater_leftovers(temp, app.context().config.product_name);

    // 2. The went-back notice, only on the version gone back to.
    const auto data_dir = shell::app_state(app)->data_dir;
    const State file = load_update_file(data_dir);
    if (file.went_back) {
        if (file.went_back->to == running_version(app)) {
            const GoBack& back = *file.went_back;
            set_status(app, status::WentBack{back.from, back.to, back.why});
            show_update_window(app, Focus::Keep);
        } else {
            (void)change_update_file(data_dir, [](State& record) { record.went_back.reset(); });
        }
    }

    // 3. What the schedule compares its later reads with.
    const State baseline = load_update_file(data_dir);
    updates(app)->seen.set(Seen{baseline.channel, baseline.check_asked});

    // 4. The schedule thread, for the life of the process.
    fw::App* handle = &app;
    try {
        std::thread([handle] { update_schedule_thread(*handle); }).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "fatal internal error: the update schedule could not start (%s)\n",
                     error.what());
        std::abort();
    }
}

void update_schedule_thread(fw::App& app) {
    fw::Clock& clock = app.clock();
    const auto data_dir = shell::app_state(app)->data_dir;
    auto record = updates(app);

    clock.sleep_for(kFirstCheckDelay);
    start_check(app, Asked::No);
    fw::Instant last = clock.now();
    for (;;) {
        clock.sleep_for(kScheduleTick);
        const State file = load_update_file(data_dir);
        const bool changed = record->seen.with([&](Seen& seen) {
            const bool differs =
                seen.channel != file.channel || seen.check_asked != file.check_asked;
            seen = Seen{file.channel, file.check_asked};
            return differs;
        });
        const fw::Instant now = clock.now();
        if (changed || now - last >= kCheckPeriod) {
            start_check(app, Asked::No);
            last = clock.now();
        }
    }
}

}  // namespace bc::update
