#include "update/schedule.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "context/app_context.h"
#include "framework/start_proof.h"
#include "framework/update_start.h"
#include "framework/update_transaction.h"
#include "framework/updater.h"
#include "shell/state.h"
#include "update/app_updater.h"
#include "update/record.h"
#include "update/update_check.h"
#include "update/updates.h"
#include "update/window.h"

namespace bc::update {

void update_startup(fw::App& app) {
    // What an earlier updater left in the system's temporary folder.
    fw::remove_updater_leftovers({}, app.context().config.product_name);

    // The went-back notice, only on the version gone back to.
    const auto data_dir = shell::app_state(app)->data_dir;
    const UpdateFile file = load_update_file(data_dir);
    if (file.went_back) {
        if (file.went_back->to == running_version(app)) {
            const GoBack& back = *file.went_back;
            set_status(app, status::WentBack{back.from, back.to, back.why});
            show_update_window(app, Focus::Keep);
        } else {
            (void)change_update_file(data_dir,
                                     [](UpdateFile& record) { record.went_back.reset(); });
        }
    }

    // An update of this copy could not start and was put back: said until the user dismisses it.
    if (auto installed = installed_folder(app)) {
        const std::string running = running_version(app);
        if (auto version = fw::UpdateTransaction(*installed).notice();
            version && *version != running) {
            set_status(app,
                       status::Failed{*version, running, did_not_start_text(*version, running)});
            show_update_window(app, Focus::Keep);
        }
    }

    // What the schedule compares its later reads with.
    const UpdateFile baseline = load_update_file(data_dir);
    updates(app)->seen.set(Seen{baseline.channel, baseline.check_asked});

    // The schedule thread, for the life of the process.
    fw::App* handle = &app;
    try {
        std::thread([handle] { update_schedule_thread(*handle); }).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "fatal internal error: the update schedule could not start (%s)\n",
                     error.what());
        std::abort();
    }
}

std::string did_not_start_text(const std::string& new_version, const std::string& old_version) {
    return "Brindlecove " + new_version + " could not start, so Brindlecove stayed on " +
           old_version + ".";
}

std::string could_not_start_before_text(const std::string& version) {
    return "Brindlecove " + version + " could not start here before. Update tries it again.";
}

void finish_start(fw::App& app) {
    auto installed = installed_folder(app);
    if (!installed) return;
    fw::App* handle = &app;
    app.spawn_blocking([handle, folder = std::move(*installed)] {
        const std::string& product = handle->context().config.product_name;
        fw::finish_update_start(folder, product.empty() ? "Brindlecove" : product);
        // A version an update just installed proves itself by working a while; until then a
        // start that fails puts the previous version back.
        if (!fw::UpdateTransaction(folder).unproven()) return;
        fw::Clock& clock = handle->clock();
        const fw::Instant began = clock.now();
        clock.sleep_for(fw::kProvingTime);
        fw::note_start_lived(*handle, clock.now() - began);
    });
}

void note_stop(fw::App& app) {
    if (auto installed = installed_folder(app))
        fw::UpdateTransaction(*installed, kStopRecordWait).stopped();
}

void update_schedule_thread(fw::App& app) {
    fw::Clock& clock = app.clock();
    const auto data_dir = shell::app_state(app)->data_dir;
    auto record = updates(app);

    clock.sleep_for(kFirstCheckDelay);
    start_check(app, Asked::No);
    // The period is the user's time, and time asleep counts: a laptop that
    // slept through the night checks when it wakes, not six waking hours
    // later. The ticks stay on the monotonic clock.
    fw::Duration last = clock.boot_time();
    for (;;) {
        clock.sleep_for(kScheduleTick);
        const UpdateFile file = load_update_file(data_dir);
        const bool changed = record->seen.with([&](Seen& seen) {
            const bool differs =
                seen.channel != file.channel || seen.check_asked != file.check_asked;
            seen = Seen{file.channel, file.check_asked};
            return differs;
        });
        if (changed || clock.boot_time() - last >= kCheckPeriod) {
            start_check(app, Asked::No);
            last = clock.boot_time();
        }
    }
}

}  // namespace bc::update
