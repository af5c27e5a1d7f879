#include "shell/page_recovery.h"

#include <cstdio>
#include <deque>
#include <optional>

#include "shell/page_load.h"
#include "shell/pages.h"
#include "shell/runtime_log.h"
#include "shell/service_page.h"
#include "shell/state.h"
#include "support/url.h"

namespace bc::shell {

using namespace std::chrono_literals;

namespace {

constexpr auto kRecent = 60s;
constexpr size_t kEndsBeforePause = 3;
constexpr auto kPause = 300s;
constexpr const char* kEntryPath = "/api/desktop/enter";

void drop_old(std::deque<fw::Instant>& times, fw::Instant now) {
    while (!times.empty() && now > times.front() && now - times.front() > kRecent)
        times.pop_front();
}

void log_line(const State& state, const std::string& line) {
    log_page_line(state, line);
}

// The address, parsed, when it is on the running service's origin.
std::optional<url::Url> service_address(State& state, const std::string& address) {
    std::optional<uint16_t> port;
    {
        std::lock_guard lock(state.mutex);
        port = state.port;
    }
    if (!port) return std::nullopt;
    auto parsed = url::parse(address);
    if (!parsed || !same_origin(*parsed, service_origin(*port))) return std::nullopt;
    return parsed;
}

// Where the service page goes once it is entered again: where it was, unless
// it was still on its way in.
std::string path_of(const url::Url& address) {
    const std::string path = address.pathname();
    if (path == kEntryPath || path.empty() || path.starts_with("//")) return "/";
    return path + address.search();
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
        if (auto service = service_address(*state, address)) {
            // With no service running, the next start leads the window in.
            (void)reenter_service_page(app, path_of(*service));
            return;
        }
    }
    if (!address.empty()) (void)window->navigate(address);
}

void engine_ended(fw::App& app, const fw::PageEvent& event) {
    auto state = app_state(app);
    const std::string& label = event.window_label;
    const bool service_page = label == kMainWindow &&
                              (event.url.empty() || service_address(*state, event.url).has_value());
    bool already_paused = false;
    bool pause = false;
    {
        std::lock_guard lock(state->mutex);
        if (service_page) state->page_ready = false;
        auto& recovery = state->recovery;
        already_paused = recovery.paused.count(label) > 0;
        if (!already_paused) {
            auto& ends = recovery.engine_ends[label];
            drop_old(ends, app.clock().now());
            ends.push_back(app.clock().now());
            if (ends.size() >= kEndsBeforePause) {
                recovery.engine_ends.erase(label);
                recovery.paused.insert(label);
                pause = true;
            }
        }
    }
    const std::string ended = "desktop: window " + label + "'s page ended (" + event.reason + ")";
    if (already_paused) {
        log_line(*state, ended);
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
    fw::App* handle = &app;
    app.spawn_blocking([handle, label, address = event.url] {
        fw::App& app = *handle;
        app.clock().sleep_for(kPause);
        auto state = app_state(app);
        {
            std::lock_guard lock(state->mutex);
            state->recovery.paused.erase(label);
        }
        // A page loaded into the window in the meantime stays.
        auto window = app.window(label);
        if (!window) return;
        auto current = window->url();
        if (current && !current->empty() && *current != address) return;
        load_again(app, label, address);
    });
}

// A failed load or a lost session of the service page while the service
// runs: the page's load (page_load.h) decides what follows.
void enter_again(fw::App& app, const fw::PageEvent& event, const std::string& what,
                 const std::string& reason) {
    if (event.window_label != kMainWindow) return;
    auto state = app_state(app);
    auto address = service_address(*state, event.url);
    if (!address) return;
    service_page_failed(app, what, reason, path_of(*address));
}

}  // namespace

bool reenter_service_page(fw::App& app, const std::string& to) {
    auto state = app_state(app);
    uint16_t port = 0;
    std::string token;
    {
        std::lock_guard lock(state->mutex);
        if (state->quitting || !state->child || !state->port || !state->token) return false;
        port = *state->port;
        token = *state->token;
        state->page_ready = false;
    }
    // Entered the way a start from the start gate enters: the window is led to
    // the entry address whatever it shows now.
    if (auto opened = open_service_page(app, port, token, to, StartKind::Reentry); !opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().c_str());
        return false;
    }
    return true;
}

void on_page_event(fw::App& app, const fw::PageEvent& event) {
    switch (event.kind) {
        case fw::PageEvent::Kind::EngineEnded:
            engine_ended(app, event);
            return;
        case fw::PageEvent::Kind::LoadFailed:
            if (event.network)
                enter_again(app, event, "the service page did not load (" + event.reason + ")",
                            event.reason);
            return;
        case fw::PageEvent::Kind::SessionLost:
            enter_again(app, event, "the web engine lost the service page's session",
                        "the web engine lost its session");
            return;
    }
}

}  // namespace bc::shell
