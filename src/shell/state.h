#pragma once
// The shell's one shared record. Created by the setup hook and kept by the
// framework's managed state for the life of the process.
//
// Locks: `mutex` guards every changing field but `generation`, which has its
// own `generation_mutex`. The two are never held together, and neither is held
// across a wait, a sleep, a process start, a window operation or a call into
// another subsystem. What the tray and the application menu keep is in their
// own record (tray::TrayState) under its own lock.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "framework/app.h"
#include "shell/runtime_command.h"
#include "support/process.h"

namespace bc::shell {

// How often each window's page went down lately, so that a page that keeps
// going down is not loaded again and again.
struct PageRecovery {
    std::map<std::string, std::deque<fw::Instant>> engine_ends;  // by window label
    // A window whose page is not loaded again by itself for now.
    struct Pause {
        uint64_t serial = 0;  // which pause, so that an ended one's timer leaves a later one
        std::string address;  // the page to load again when the pause ends
        std::string shown;    // the page that says so meanwhile (window "main")
        // How often `shown` was loaded again after its page ended too.
        size_t shown_again = 0;
    };
    std::map<std::string, Pause> paused;  // by window label
    uint64_t pauses = 0;                  // serials handed out
    std::deque<fw::Instant> entries;      // the service page entered again after a failure
    // The service page's way in, from its entry address to its `ready`.
    struct Load {
        fw::Instant began{};   // when the window was led to the entry address
        bool loading = false;  // entered, and `ready` not called yet
        size_t reentries = 0;  // entered again within this load
    } load;
    // How long the page has to come up once entered.
    fw::Duration load_limit = std::chrono::seconds(30);
    // The stopped page last shown in window "main", until the service page is
    // entered again: shown anew when the engine's own error page for a
    // service that is gone would take its place.
    std::string stopped_page;
};

struct State {
    State(std::filesystem::path data_dir, RuntimeCommand runtime_command)
        : data_dir(std::move(data_dir)), runtime_command(std::move(runtime_command)) {}

    // Never change after creation.
    const std::filesystem::path data_dir;
    const RuntimeCommand runtime_command;

    std::mutex mutex;
    std::optional<proc::Child> child;
    std::deque<fw::Instant> restarts;
    std::optional<std::string> pending_path;
    std::optional<fw::Instant> last_typing;
    std::optional<uint16_t> port;
    // The running service's entry token; it never goes into a log or a message.
    std::optional<std::string> token;
    uint32_t needs = 0;
    uint32_t sessions = 0;
    bool quitting = false;
    // A start holds its service itself until the service is ready (then it
    // goes into `child`). While `starting`, a stop waits on `start_ended` for
    // that start to see `quitting` and stop its service.
    bool starting = false;
    std::condition_variable start_ended;
    // Starts of the service under way, from the moment one is asked for or a
    // stop decides on a restart until it has ended (the service is up, or a
    // page says why not). A start asked for while one is under way joins it
    // (start_gate), so there is never a second service.
    uint32_t starts_under_way = 0;
    bool page_ready = false;
    PageRecovery recovery;

    std::mutex generation_mutex;
    uint64_t generation = 0;
};

// A new shared reference to the State; ends the process when none is registered.
inline std::shared_ptr<State> app_state(fw::App& app) {
    return app.state<State>();
}

// The number of sessions the service last reported as running.
inline std::uint32_t running_sessions(fw::App& app) {
    auto state = app_state(app);
    std::lock_guard lock(state->mutex);
    return state->sessions;
}

}  // namespace bc::shell
