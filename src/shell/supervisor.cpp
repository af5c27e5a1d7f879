#include "shell/supervisor.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <variant>

#include "framework/start_proof.h"
#include "setup/needs_check.h"
#include "shell/page_load.h"
#include "shell/page_recovery.h"
#include "shell/pages.h"
#include "shell/runtime_log.h"
#include "shell/service_page.h"
#include "shell/state.h"
#include "support/duration_text.h"
#include "support/line_reader.h"
#include "support/loopback_port.h"
#include "support/strict_json.h"

namespace bc::shell {

using namespace std::chrono_literals;

namespace {

constexpr auto kStopWait = 10s;
constexpr auto kStopPoll = 100ms;
constexpr auto kWatchInterval = 500ms;
constexpr auto kRestartWindow = 60s;
constexpr auto kPortWait = 15s;
// How long the output pipes are read on after the service has exited: what a
// process it left behind writes to them after that is not the service's.
constexpr auto kOutputGrace = 2s;

std::filesystem::path log_path(const State& state) {
    return runtime_log_path(state.data_dir);
}

}  // namespace

void stop_child_gracefully(fw::Clock& clock, proc::Child child) {
    child.close_stdin();
    const auto deadline = clock.now() + kStopWait;
    while (clock.now() < deadline) {
        auto status = child.try_wait();
        if (status && *status) return;
        clock.sleep_for(kStopPoll);
    }
    (void)child.kill();
    (void)child.wait();
}

std::string make_token(size_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (sodium_init() < 0) {
        std::fprintf(stderr, "the random source could not be opened\n");
        std::abort();
    }
    std::string token(length, '\0');
    for (auto& c : token) c = kAlphabet[randombytes_uniform(64)];
    return token;
}

std::optional<uint16_t> port_from_line(std::string_view line) {
    auto parsed = json::parse_bounded(line);  // the parser skips blanks around the value
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto port = parsed->find("port");
    if (port == parsed->end() || !port->is_number_unsigned()) return std::nullopt;
    const uint64_t value = port->get<uint64_t>();
    if (value >= 65536) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// A start that fails in a way nobody foresaw still ends on a page the user
// can act on ("Try again"), never on the splash for ever.
static void or_stopped_page(fw::App& app, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        show_stopped_page(app, "did-not-start",
                          std::string("Something went wrong: ") + error.what());
    }
}

void resume_after_failed_install(fw::App& app) {
    {
        auto state = app_state(app);
        std::lock_guard lock(state->mutex);
        state->quitting = false;
    }
    start_gate(app);
}

namespace {

// One start of the service under way (State's `starts_under_way`), counted
// by the caller and given back when this ends.
class CountedStart {
  public:
    explicit CountedStart(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    CountedStart(const CountedStart&) = delete;
    CountedStart& operator=(const CountedStart&) = delete;
    ~CountedStart() {
        std::lock_guard lock(m_state->mutex);
        --m_state->starts_under_way;
    }

  private:
    std::shared_ptr<State> m_state;
};

}  // namespace

std::shared_ptr<void> count_start(fw::App& app) {
    auto state = app_state(app);
    {
        std::lock_guard lock(state->mutex);
        ++state->starts_under_way;
    }
    return std::make_shared<CountedStart>(state);
}

void start_gate(fw::App& app, GateAsk ask) {
    auto state = app_state(app);
    bool running = false;
    {
        std::lock_guard lock(state->mutex);
        // A start under way already: this one joins it, and its end (the
        // service page, the setup page or the stopped page) is this one's.
        if (state->starts_under_way > 0) return;
        running = state->child.has_value() && !state->quitting;
        if (!running) {
            ++state->starts_under_way;
            if (ask == GateAsk::TryAgain) state->restarts.clear();
            // The gate gives the window its page from now on.
            state->recovery.paused.erase(kMainWindow);
            state->recovery.stopped_page.clear();
        }
    }
    // The service runs: its page is what is asked for.
    if (running) {
        bring_back_service_page(app);
        return;
    }
    fw::App* handle = &app;
    app.spawn_blocking([handle, counted = std::make_shared<CountedStart>(state)] {
        or_stopped_page(*handle, [handle] { startup_gate_thread(*handle); });
    });
}

void startup_gate_thread(fw::App& app) {
    auto state = app_state(app);
    bool out_of_time = false;
    auto report = run_runtime_check(state->runtime_command, state->data_dir, &out_of_time);
    if (out_of_time)
        log_page_line(*state, "desktop: the service's check of what it needs did not end within " +
                                  duration_text(kRuntimeCheckLimit) + ", so it was stopped");
    const setup::SetupCheck check = setup::check_needs(std::move(report));
    bool all_found = check.supported;
    for (const auto& need : check.needs) all_found = all_found && need.found;
    if (all_found) {
        start_runtime(app, StartKind::First);
        return;
    }
    show_page(app, "setup.html", setup::setup_check_to_json(check));
    fw::note_start_page(app, fw::StartProof::Page::Setup);
}

std::optional<int> restart_delay(std::deque<fw::Instant>& restarts, fw::Instant now) {
    while (!restarts.empty()) {
        const auto age = now > restarts.front() ? now - restarts.front() : fw::Duration::zero();
        if (age <= kRestartWindow) break;
        restarts.pop_front();
    }
    restarts.push_back(now);
    switch (restarts.size()) {
        case 1:
            return 0;
        case 2:
            return 2;
        case 3:
            return 5;
        case 4:
            return 10;
        default:
            return std::nullopt;
    }
}

fw::Json stopped_page_data(fw::App& app, const std::string& kind, const std::string& why) {
    auto state = app_state(app);
    std::deque<std::string> lines;
    std::size_t size = 0;
    for (const auto& line : last_log_lines(log_path(*state), kStoppedPageLogLines)) {
        lines.push_back(page_text(line));
        size += lines.back().size();
    }
    const std::string reason = page_text(why);
    // The oldest lines give way until the whole data fits. Each text can grow
    // by its escapes in JSON; six bytes a byte is the most.
    auto data = [&] { return fw::Json{{"kind", kind}, {"why", reason}, {"log", lines}}; };
    while (!lines.empty() && (size + reason.size()) * 6 > kPageDataBytes &&
           data().dump(-1, ' ', false, fw::Json::error_handler_t::replace).size() >
               kPageDataBytes) {
        size -= lines.front().size();
        lines.pop_front();
    }
    return data();
}

void show_stopped_page(fw::App& app, const std::string& kind, const std::string& why) {
    const std::string address = page_url("stopped.html", stopped_page_data(app, kind, why));
    {
        auto state = app_state(app);
        std::lock_guard lock(state->mutex);
        state->recovery.stopped_page = address;
    }
    show_page_at(app, address);
    // The service stopped: part of the proof of a version an update just installed.
    fw::note_start_page(app, fw::StartProof::Page::Stopped);
}

// One stop: gives true when the service is to be started again (after the
// delay, which has been slept), false when the policy gave up or the shell is
// quitting.
// A start that could not make the service's process at all gives the
// sentence that says why (`not_started`): when the policy gives up on it, the
// stopped page names that cause instead of stops that never happened.
static bool stop_and_wait(fw::App& app, const std::string& reason,
                          const std::string& not_started = {}) {
    auto state = app_state(app);
    std::optional<int> delay;
    {
        std::lock_guard lock(state->mutex);
        delay = restart_delay(state->restarts, app.clock().now());
    }
    if (!delay) {
        if (not_started.empty())
            show_stopped_page(app, "stopped", reason);
        else
            show_stopped_page(app, "did-not-start", not_started);
        return false;
    }
    append_log_line(log_path(*state), "desktop: Brindlecove stopped: " + reason +
                                          "; starting it again in " + std::to_string(*delay) + "s");
    app.clock().sleep_for(std::chrono::seconds(*delay));
    // A quit or an update install that began during the delay owns the
    // service now; starting one here would leave it running behind them.
    std::lock_guard lock(state->mutex);
    return !state->quitting;
}

void runtime_stopped(fw::App& app, const std::string& reason) {
    // The restart is a start under way from now, so that one asked for
    // meanwhile ("Try again" on a page of the window) joins it.
    auto counted = count_start(app);
    if (stop_and_wait(app, reason)) start_runtime(app, StartKind::Restart);
}

void stop_runtime(fw::App& app) {
    auto state = app_state(app);
    std::optional<proc::Child> child;
    {
        std::lock_guard lock(state->mutex);
        state->quitting = true;
        child.swap(state->child);
        state->page_ready = false;
    }
    if (child) stop_child_gracefully(app.clock(), std::move(*child));
    // A service still starting is stopped the same way by its start, which
    // looks at `quitting` while it waits; the shell must not end before that.
    std::unique_lock lock(state->mutex);
    state->start_ended.wait(lock, [&] { return !state->starting; });
}

std::optional<proc::Child> take_service_out(fw::App& app) {
    auto state = app_state(app);
    std::optional<proc::Child> child;
    std::lock_guard lock(state->mutex);
    if (state->quitting || !state->child) return std::nullopt;
    // A service that has exited is the exit watcher's to restart.
    if (auto status = state->child->try_wait(); status && *status) return std::nullopt;
    child.swap(state->child);
    state->page_ready = false;
    return child;
}

void sidecar_exit_watch_thread(fw::App& app, uint64_t generation) {
    auto state = app_state(app);
    for (;;) {
        app.clock().sleep_for(kWatchInterval);
        {
            std::lock_guard lock(state->generation_mutex);
            if (state->generation != generation) return;
        }
        std::optional<std::string> exited;
        bool page_overdue = false;
        {
            std::lock_guard lock(state->mutex);
            if (state->quitting || !state->child) return;
            auto status = state->child->try_wait();
            if (status && *status) {
                exited = (*status)->text();
                state->child.reset();
                state->page_ready = false;
            } else {
                page_overdue = service_page_overdue(*state, app.clock().now());
            }
        }
        if (exited) {
            runtime_stopped(app, "it stopped (" + *exited + ")");
            return;
        }
        // A page that did not come up in time counts like a service that
        // stopped. The service is taken out of State for its stop, so this
        // watcher ends at its next look.
        if (page_overdue) stop_for_overdue_page(app);
    }
}

// ---- start_runtime

namespace {

// A hand-over of one port from the output reader to the starting thread. A
// send completes only when the receiver takes the value, and fails at once
// once the receiver has stopped listening.
class PortChannel {
  public:
    bool send(uint16_t port) {
        std::unique_lock lock(m_mutex);
        if (m_closed) return false;
        m_value = port;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_closed || !m_value; });
        return !m_value;
    }
    std::optional<uint16_t> receive_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_value.has_value(); });
        auto value = m_value;
        m_value.reset();
        m_changed.notify_all();
        return value;
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_value.reset();
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<uint16_t> m_value;
    bool m_closed = false;
};

// Lines that are not UTF-8 are logged with the bad bytes replaced: the reader
// keeps draining the pipe so the service never blocks on a full pipe or dies
// of a closed one.
void read_output(proc::Fd fd, proc::Fd service, const std::filesystem::path& log,
                 std::shared_ptr<PortChannel> channel) {
    // A large pipe lets a burst of output wait for the reader without holding
    // the service up, and a large buffer takes it in few batches; lines are
    // split exactly as with small ones. A pipe that cannot grow keeps its
    // size. The buffer stays small enough to be read again from the cache.
    constexpr int kPipeBytes = 1 << 20;
    constexpr std::size_t kBufferBytes = 256 * 1024;
    (void)::fcntl(fd.get(), F_SETPIPE_SZ, kPipeBytes);
    proc::LineReader reader(std::move(fd), kBufferBytes);
    if (service) reader.end_after_exit(std::move(service), kOutputGrace);
    std::string lines;
    bool more = true;
    while (more) {
        lines.clear();
        more = reader.read_text(lines);
        for (std::size_t at = 0; channel && at < lines.size();) {
            const std::size_t lf = lines.find('\n', at);
            if (auto port = port_from_line(std::string_view(lines).substr(at, lf - at))) {
                (void)channel->send(*port);
                channel.reset();
            }
            at = lf + 1;
        }
        append_log_text(log, lines);
    }
}

// A descriptor that becomes readable when the service's process ends; none
// where the system has no such descriptors (the readers then read on until
// every writer of the pipes has closed them).
proc::Fd exit_watch(const proc::Child& child) {
    return proc::Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
}

// Marks a start as under way from before its process starts until the
// process is in State or stopped, so that a stop waits for it (stop_runtime).
class StartUnderWay {
  public:
    explicit StartUnderWay(State& state) : m_state(state) {}
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;
    ~StartUnderWay() { end(); }

    // False when the shell is quitting: nothing is to be started then.
    bool begin() {
        std::lock_guard lock(m_state.mutex);
        if (m_state.quitting) return false;
        m_state.starting = m_began = true;
        return true;
    }
    void end() {
        if (!m_began) return;
        m_began = false;
        std::lock_guard lock(m_state.mutex);
        m_state.starting = false;
        m_state.start_ended.notify_all();
    }

  private:
    State& m_state;
    bool m_began = false;
};

bool is_quitting(State& state) {
    std::lock_guard lock(state.mutex);
    return state.quitting;
}

enum class Outcome { Done, Stopped };

struct StartResult {
    Outcome outcome = Outcome::Done;
    std::string reason;
    // Set when the service's process could not be made at all: the sentence
    // the stopped page shows if the restarts give up on it. The log is empty
    // then, and "it stopped" would not be true.
    std::string not_started;
};

std::optional<uint16_t> stored_port(fw::App& app) {
    auto value = app.settings().get("port");
    if (!value || !value->is_number_unsigned() || value->get<uint64_t>() > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value->get<uint64_t>());
}

// The stored port when it is free, else one the system chooses; remembered
// for the next start. None (after the stopped page) when there is no port.
std::optional<uint16_t> choose_port(fw::App& app) {
    std::optional<uint16_t> port;
    if (auto stored = stored_port(app); stored && proc::port_free(*stored)) port = stored;
    if (!port) {
        auto free = proc::free_port();
        if (!free) {
            show_stopped_page(app, "did-not-start", "No port on this computer: " + free.error());
            return std::nullopt;
        }
        port = *free;
    }
    (void)app.settings().set("port", *port);
    return port;
}

// None when the logs folder is there; otherwise the failed start.
std::optional<StartResult> make_logs_folder(const State& state) {
    const auto folder = logs_dir(state.data_dir);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) return std::nullopt;
    // The log cannot say why the service does not start; standard error can.
    tell_log_dropped("the logs folder " + folder.string() + " could not be made (" + ec.message() +
                     ")");
    return StartResult{
        Outcome::Stopped, ec.message(),
        "Its logs folder " + folder.string() + " could not be made (" + ec.message() + ")."};
}

Result<proc::Child> spawn_service(const State& state, uint16_t port, const std::string& token) {
    const RuntimeCommand& command = state.runtime_command;
    std::vector<std::string> argv{command.program.string()};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    argv.push_back("--sidecar");
    proc::SpawnOptions options;
    options.env = {{"BRINDLECOVE_CONFIG_DIR", state.data_dir.string()},
                   {"BRINDLECOVE_PORT", std::to_string(port)},
                   {"BRINDLECOVE_SIDECAR_TOKEN", token}};
    if (command.app_dir) options.env.emplace_back("BRINDLECOVE_APP_DIR", command.app_dir->string());
    options.cwd = command.cwd;
    options.in = options.out = options.err = proc::Stdio::Pipe;
    return proc::spawn(argv, options);
}

// Hands the service's output pipes to two reader threads, which log every
// line; the standard-output reader also sends the port on the channel.
std::shared_ptr<PortChannel> start_readers(fw::App& app, proc::Child& child,
                                           const std::filesystem::path& log) {
    auto channel = std::make_shared<PortChannel>();
    auto reader = [&app, &child, log](proc::Fd fd, std::shared_ptr<PortChannel> channel) {
        app.spawn_blocking([fd = std::make_shared<proc::Fd>(std::move(fd)), log, channel,
                            exit = std::make_shared<proc::Fd>(exit_watch(child))]() mutable {
            read_output(std::move(*fd), std::move(*exit), log, channel);
        });
    };
    reader(child.take_stdout(), channel);
    reader(child.take_stderr(), nullptr);
    return channel;
}

// Waits up to 15 seconds for the port. Gives the port, or the start's end
// once the service exited, the shell began to quit or the time ran out (the
// service then stopped and the stopped page shown).
std::variant<uint16_t, StartResult> wait_for_port(fw::App& app, State& state, proc::Child& child,
                                                  PortChannel& channel, StartUnderWay& under_way) {
    const auto deadline = app.clock().now() + kPortWait;
    for (;;) {
        if (auto reported = channel.receive_for(100ms)) {
            channel.close();
            return *reported;
        }
        auto status = child.try_wait();
        if (status && *status) {
            channel.close();
            return StartResult{
                Outcome::Stopped, "it exited (" + (*status)->text() + ") before it was ready", {}};
        }
        if (is_quitting(state)) {
            channel.close();
            stop_child_gracefully(app.clock(), std::move(child));
            return StartResult{};
        }
        if (app.clock().now() >= deadline) {
            channel.close();
            stop_child_gracefully(app.clock(), std::move(child));
            under_way.end();
            show_stopped_page(app, "did-not-start", "It did not answer within 15 seconds.");
            return StartResult{};
        }
    }
}

// The service is ready: a new generation, the service in State, its page in
// window "main", and its exit watcher.
void take_into_service(fw::App& app, State& state, proc::Child child, uint16_t port,
                       const std::string& token, StartKind kind, StartUnderWay& under_way) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(state.generation_mutex);
        generation = ++state.generation;
    }
    bool quitting = false;
    {
        std::lock_guard lock(state.mutex);
        // The shell began to stop the service (a quit, an update install)
        // while this one started: it must not be left running behind that stop.
        quitting = state.quitting;
        if (!quitting) {
            state.port = port;
            state.token = token;
            // An earlier record's pipes close; its process is left alone.
            state.child = std::move(child);
        }
    }
    if (quitting) {
        stop_child_gracefully(app.clock(), std::move(child));
        return;
    }
    under_way.end();
    // A restart enters the page where it was, when it showed this origin.
    std::string to = "/";
    if (kind == StartKind::Restart) {
        if (auto window = app.window(kMainWindow))
            if (auto current = window->url()) to = service_page_path(*current, port).value_or("/");
    }
    if (auto opened = open_service_page(app, port, token, to, kind); !opened)
        std::fprintf(stderr, "open: %s\n", opened.error().c_str());

    fw::App* handle = &app;
    app.spawn_blocking([handle, generation] {
        or_stopped_page(*handle,
                        [handle, generation] { sidecar_exit_watch_thread(*handle, generation); });
    });
}

StartResult start_once(fw::App& app, StartKind kind) {
    auto state = app_state(app);
    const auto port = choose_port(app);
    if (!port) return {};
    const std::string token = make_token();
    if (kind == StartKind::First) show_page(app, "index.html", fw::Json::object());
    if (auto failed = make_logs_folder(*state)) return *failed;

    StartUnderWay under_way(*state);
    if (!under_way.begin()) return {};
    auto spawned = spawn_service(*state, *port, token);
    if (!spawned) {
        const std::string reason = state->runtime_command.program.string() + ": " + spawned.error();
        return {Outcome::Stopped, reason, "It could not be started (" + reason + ")."};
    }
    proc::Child child = std::move(*spawned);
    auto channel = start_readers(app, child, log_path(*state));
    auto reported = wait_for_port(app, *state, child, *channel, under_way);
    if (auto* ended = std::get_if<StartResult>(&reported)) return std::move(*ended);
    take_into_service(app, *state, std::move(child), std::get<uint16_t>(reported), token, kind,
                      under_way);
    return {};
}

}  // namespace

void start_runtime(fw::App& app, StartKind kind) {
    // Restarts after failed starts follow one another in this loop, so the
    // thread's stack does not grow with each one.
    for (;;) {
        StartResult result = start_once(app, kind);
        if (result.outcome == Outcome::Done) return;
        if (!stop_and_wait(app, result.reason, result.not_started)) return;
        kind = StartKind::Restart;
    }
}

}  // namespace bc::shell
