#include "shell/page_recovery.h"

#include <cstdio>
#include <deque>
#include <optional>

#include "shell/page_load.h"
#include "shell/pages.h"
#include "shell/runtime_log.h"
#include "shell/service_page.h"
#include "shell/state.h"
#include "shell/supervisor.h"
#include "support/url.h"

namespace bc::shell {

using namespace std::chrono_literals;

namespace {

constexpr auto kRecent = 60s;
constexpr size_t kEndsBeforePause = 3;
constexpr auto kPause = 300s;

void drop_old(std::deque<fw::Instant>& times, fw::Instant now) {
    while (!times.empty() && now > times.front() && now - times.front() > kRecent)
        times.pop_front();
}

void log_line(const State& state, const std::string& line) {
    log_page_line(state, line);
}

// The in-app path of an address on the running service's origin.
std::optional<std::string> service_path(State& state, const std::string& address) {
    std::optional<uint16_t> port;
    {
        std::lock_guard lock(state.mutex);
        port = state.port;
    }
    if (!port) return std::nullopt;
    return service_page_path(address, *port);
}

// Loads the page of a window whose engine ended: the main window's service
// page through a fresh entry address, any other page at its address.
void load_again(fw::App& app, const std::string& label, const std::string& address) {
    auto window = app.window(label);
    if (!window) return;
    if (label == kMainWindow) {
        auto state = app_state(app);
        if (address.empty()) {
            (void)reenter_service_page(app, "/");
            return;
        }
        if (auto path = service_path(*state, address)) {
            // With no service running, the next start leads the window in.
            (void)reenter_service_page(app, *path);
            return;
        }
    }
    if (!address.empty()) (void)window->navigate(address);
}

// Ends the pause of a window, if it is still that one, and loads its page again.
void pause_over(fw::App& app, const std::string& label, uint64_t serial) {
    auto state = app_state(app);
    PageRecovery::Pause pause;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->recovery.paused.find(label);
        if (it == state->recovery.paused.end() || it->second.serial != serial) return;
        pause = it->second;
        state->recovery.paused.erase(it);
    }
    // A page loaded into the window in the meantime stays.
    auto window = app.window(label);
    if (!window) return;
    auto current = window->url();
    if (current && !current->empty() && *current != pause.address && *current != pause.shown)
        return;
    load_again(app, label, pause.address);
}

void engine_ended(fw::App& app, const fw::PageEvent& event) {
    auto state = app_state(app);
    const std::string& label = event.window_label;
    const bool service_page =
        label == kMainWindow && (event.url.empty() || service_path(*state, event.url).has_value());
    bool already_paused = false;
    std::string show_again;
    uint64_t pause = 0;
    {
        std::lock_guard lock(state->mutex);
        if (service_page) state->page_ready = false;
        auto& recovery = state->recovery;
        if (auto it = recovery.paused.find(label); it != recovery.paused.end()) {
            already_paused = true;
            // The pause's own page ended too: it is loaded again, a few times
            // at most, so an engine that cannot draw it does not loop.
            auto& paused = it->second;
            if (!paused.shown.empty() && paused.shown_again < kEndsBeforePause) {
                ++paused.shown_again;
                show_again = paused.shown;
            }
        } else {
            auto& ends = recovery.engine_ends[label];
            drop_old(ends, app.clock().now());
            ends.push_back(app.clock().now());
            if (ends.size() >= kEndsBeforePause) {
                recovery.engine_ends.erase(label);
                pause = ++recovery.pauses;
                recovery.paused[label] = PageRecovery::Pause{pause, event.url, {}};
                // The page's load, if one was under way, is over: nothing
                // loads it now, so its deadline must not stop the service.
                if (label == kMainWindow) recovery.load.loading = false;
            }
        }
    }
    const std::string ended = "desktop: window " + label + "'s page ended (" + event.reason + ")";
    if (already_paused) {
        log_line(*state, ended);
        if (auto window = app.window(label); window && !show_again.empty())
            (void)window->navigate(show_again);
        return;
    }
    if (!pause) {
        log_line(*state, ended + "; loading it again");
        load_again(app, label, event.url);
        return;
    }
    log_line(*state, "desktop: the window's page stopped working (" + event.reason + "); window " +
                         label +
                         "'s page ended three times in a minute, so it is loaded again in " +
                         std::to_string(kPause.count()) + "s");
    // Window "main" says so, with "Try again", instead of staying blank.
    if (label == kMainWindow) {
        const std::string shown =
            page_url("stopped.html",
                     stopped_page_data(app, kPageStoppedKind,
                                       "Its page ended three times in a minute (" + event.reason +
                                           "), so it is not loaded again by itself for "
                                           "five minutes."));
        {
            std::lock_guard lock(state->mutex);
            auto it = state->recovery.paused.find(label);
            if (it != state->recovery.paused.end() && it->second.serial == pause)
                it->second.shown = shown;
        }
        show_page_at(app, shown);
    }
    fw::App* handle = &app;
    app.spawn_blocking([handle, label, pause] {
        handle->clock().sleep_for(kPause);
        pause_over(*handle, label, pause);
    });
}

// A failed load or a lost session of the service page: the page's load
// (page_load.h) decides what follows.
fw::PageAnswer enter_again(fw::App& app, const fw::PageEvent& event, const std::string& what,
                           const std::string& reason) {
    if (event.window_label != kMainWindow) return fw::PageAnswer::EnginePage;
    auto state = app_state(app);
    auto path = service_path(*state, event.url);
    if (!path) return fw::PageAnswer::EnginePage;
    return service_page_failed(app, what, reason, *path);
}

}  // namespace

bool service_page_up(fw::App& app) {
    auto state = app_state(app);
    {
        std::lock_guard lock(state->mutex);
        if (!state->page_ready) return false;
    }
    // Back or Forward may have taken the window to a page of its own since.
    auto window = app.window(kMainWindow);
    if (!window) return false;
    auto current = window->url();
    return current && service_path(*state, *current).has_value();
}

void bring_back_service_page(fw::App& app) {
    auto state = app_state(app);
    const bool up = service_page_up(app);
    std::optional<std::string> address;
    bool enter = false;
    {
        std::lock_guard lock(state->mutex);
        auto& recovery = state->recovery;
        if (auto it = recovery.paused.find(kMainWindow); it != recovery.paused.end()) {
            address = it->second.address;
            recovery.paused.erase(it);
        } else {
            enter = state->child && !up && !recovery.load.loading;
        }
    }
    if (address) {
        log_line(*state, "desktop: window main's page is loaded again now, as asked");
        load_again(app, kMainWindow, *address);
    } else if (enter) {
        (void)reenter_service_page(app, "/");
    }
}

void reload_main_page(fw::App& app) {
    auto window = app.window(kMainWindow);
    if (!window) return;
    auto current = window->url();
    if (current) {
        if (auto path = service_path(*app_state(app), *current)) {
            (void)reenter_service_page(app, *path);
            return;
        }
    }
    (void)window->eval("location.reload()");
}

bool reenter_service_page(fw::App& app, const std::string& to) {
    auto state = app_state(app);
    uint16_t port = 0;
    std::string token;
    {
        std::lock_guard lock(state->mutex);
        if (state->quitting || !state->child || !state->port || !state->token) return false;
        port = *state->port;
        token = *state->token;
    }
    // Entered the way a start from the start gate enters: the window is led to
    // the entry address whatever it shows now.
    if (auto opened = open_service_page(app, port, token, to, StartKind::Reentry); !opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().c_str());
        return false;
    }
    return true;
}

fw::PageAnswer on_page_event(fw::App& app, const fw::PageEvent& event) {
    switch (event.kind) {
        case fw::PageEvent::Kind::EngineEnded:
            engine_ended(app, event);
            break;
        case fw::PageEvent::Kind::LoadFailed:
            if (event.network)
                return enter_again(app, event,
                                   "the service page did not load (" + event.reason + ")",
                                   event.reason);
            break;
        case fw::PageEvent::Kind::SessionLost:
            (void)enter_again(app, event, "the web engine lost the service page's session",
                              "the web engine lost its session");
            break;
    }
    return fw::PageAnswer::EnginePage;
}

}  // namespace bc::shell
