#include "shell/page_load.h"

#include <deque>
#include <optional>

#include "framework/start_proof.h"
#include "shell/page_recovery.h"
#include "shell/pages.h"
#include "shell/runtime_log.h"
#include "shell/supervisor.h"
#include "support/duration_text.h"

namespace bc::shell {

using namespace std::chrono_literals;

namespace {

constexpr size_t kLoadReentries = 3;  // within one load, and within a minute
constexpr auto kReentryWindow = 60s;
constexpr auto kReentryDelay = 1s;

// Stops the service and shows the stopped page, off the calling thread: the
// stop may take ten seconds. Nothing happens when no service runs any more,
// so two failures at once stop it and show the page once.
void stop_for_page(fw::App& app, const std::string& log_line, const std::string& why) {
    // Counted as a start under way until the stopped page shows, so that no
    // start asked for meanwhile runs beside the service being stopped.
    auto counted = count_start(app);
    auto child = take_service_out(app);
    if (!child) return;
    log_page_line(*app_state(app), log_line);
    fw::App* handle = &app;
    auto held = std::make_shared<proc::Child>(std::move(*child));
    app.spawn_blocking([handle, held, why, counted] {
        stop_child_gracefully(handle->clock(), std::move(*held));
        show_stopped_page(*handle, "did-not-load", why);
    });
}

// A new load, from now; the caller holds State's mutex.
void begin_load(State& state, fw::Instant now) {
    auto& load = state.recovery.load;
    load.loading = true;
    load.reentries = 0;
    load.began = now;
}

// The stopped page that still holds for window "main": none while a service
// runs or a start is under way; the caller holds State's mutex.
std::string stopped_page_holding(const State& state) {
    return state.quitting || state.child || state.starts_under_way > 0 || state.starting
               ? std::string()
               : state.recovery.stopped_page;
}

// Shows the stopped page last shown again, after the engine's handling of
// the failed load that would put its error page there (this runs on the
// event-loop thread, inside that handling).
void show_stopped_page_again(fw::App& app) {
    fw::App* handle = &app;
    app.post([handle] {
        auto state = app_state(*handle);
        std::string address;
        {
            std::lock_guard lock(state->mutex);
            address = stopped_page_holding(*state);
        }
        if (!address.empty()) show_page_at(*handle, address);
    });
}

}  // namespace

void log_page_line(const State& state, const std::string& line) {
    std::error_code ec;
    std::filesystem::create_directories(logs_dir(state.data_dir), ec);
    append_log_line(runtime_log_path(state.data_dir), line);
}

void service_page_entering(fw::App& app, StartKind kind) {
    auto state = app_state(app);
    std::lock_guard lock(state->mutex);
    // The window is given the service page: no earlier stopped page or
    // pause holds for it any more.
    state->recovery.stopped_page.clear();
    state->recovery.paused.erase(kMainWindow);
    state->page_ready = false;
    if (kind == StartKind::Reentry && state->recovery.load.loading) return;
    begin_load(*state, app.clock().now());
}

std::optional<std::string> service_page_loaded(fw::App& app) {
    std::optional<std::string> path;
    {
        auto state = app_state(app);
        std::lock_guard lock(state->mutex);
        state->page_ready = true;
        state->recovery.load.loading = false;
        path.swap(state->pending_path);
    }
    // Part of the proof of a version an update just installed.
    fw::note_start_page(app, fw::StartProof::Page::Service);
    return path;
}

bool service_page_overdue(State& state, fw::Instant now) {
    auto& load = state.recovery.load;
    if (!load.loading || now < load.began || now - load.began < state.recovery.load_limit)
        return false;
    load.loading = false;
    return true;
}

void stop_for_overdue_page(fw::App& app) {
    std::chrono::milliseconds limit{};
    {
        auto state = app_state(app);
        std::lock_guard lock(state->mutex);
        limit = std::chrono::duration_cast<std::chrono::milliseconds>(state->recovery.load_limit);
    }
    const std::string within = "within " + duration_text(limit);
    stop_for_page(app, "desktop: the service page did not load " + within + ", so it is stopped",
                  "Brindlecove's page did not load " + within + ".");
}

fw::PageAnswer service_page_failed(fw::App& app, const std::string& what, const std::string& reason,
                                   const std::string& to) {
    auto state = app_state(app);
    enum class Next { Nothing, StoppedPage, Reenter, Stop } next = Next::Nothing;
    {
        std::lock_guard lock(state->mutex);
        if (state->quitting) return fw::PageAnswer::EnginePage;
        if (!state->child) {
            // No service, and none on its way: the window was to show the
            // stopped page, and the engine's own error page is no way out.
            if (!stopped_page_holding(*state).empty()) next = Next::StoppedPage;
        } else if (auto status = state->child->try_wait(); !status || !*status) {
            // (A page whose service has exited fails for that reason: the
            // exit watcher restarts the service, and the restart enters it.)
            auto& recovery = state->recovery;
            const auto now = app.clock().now();
            // A page that had come up and then failed begins a load of its own.
            if (!recovery.load.loading) begin_load(*state, now);
            auto& entries = recovery.entries;
            while (!entries.empty() && now > entries.front() &&
                   now - entries.front() > kReentryWindow)
                entries.pop_front();
            if (recovery.load.reentries < kLoadReentries && entries.size() < kLoadReentries) {
                ++recovery.load.reentries;
                entries.push_back(now);
                next = Next::Reenter;
            } else {
                recovery.load.loading = false;
                next = Next::Stop;
            }
        }
    }
    if (next == Next::Nothing) return fw::PageAnswer::EnginePage;
    if (next == Next::StoppedPage) {
        show_stopped_page_again(app);
        return fw::PageAnswer::OwnPage;
    }
    if (next == Next::Stop) {
        stop_for_page(app,
                      "desktop: " + what + "; it was entered again three times, so it is stopped",
                      "Brindlecove's page did not load (" + reason + ").");
        return fw::PageAnswer::EnginePage;
    }
    log_page_line(*state, "desktop: " + what + "; entering it again in " +
                              std::to_string(kReentryDelay.count()) + "s");
    fw::App* handle = &app;
    app.spawn_blocking([handle, to] {
        handle->clock().sleep_for(kReentryDelay);
        (void)reenter_service_page(*handle, to);
    });
    return fw::PageAnswer::EnginePage;
}

}  // namespace bc::shell
