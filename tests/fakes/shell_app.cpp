/*
 * A headless shell application for tests, built on the real builder or on a reduced setup hook,
 * plus free helpers for looking at processes through /proc. The constructor sets the test's
 * environment variables, and the destructor unsets them after repeated stop rounds. Each stop
 * round stops the held service, kills sidecar children whose environment names this data folder,
 * and advances the manual clock. Accessors read the main window's history, the runtime log and
 * State fields under the mutex that guards each one. page_data and entry_of pull test-visible data
 * out of URLs.
 */
#include "fakes/shell_app.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "app/startup.h"
#include "context/app_context.h"
#include "context/page_set.h"
#include "framework/app_lifetime.h"
#include "shell/pages.h"
#include "shell/runtime_command.h"
#include "shell/runtime_log.h"
#include "tray/tray.h"
#include "tray/tray_state.h"
#include "update/updates.h"

namespace bc::shell::testing {

namespace fs = std::filesystem;

namespace {

// The setup hook's shared records and window "main", without the menu, the
// tray, the shortcut or the start gate.
Result<> state_and_main_window(fw::App& app, const std::optional<RuntimeCommand>& service) {
    auto data_dir = app.app_data_dir();
    if (!data_dir) return fail(data_dir.error());
    auto resources = app.resource_dir();
    app.manage(std::make_shared<update::Updates>());
    // A failed resource folder is not an error here: resolve_runtime_command then gets no folder.
    // An explicit `service` skips the lookup entirely.
    app.manage(std::make_shared<State>(
        *data_dir, service ? *service
                           : resolve_runtime_command(resources ? std::optional<fs::path>(*resources)
                                                               : std::nullopt)));
    app.manage(std::make_shared<tray::TrayState>(false));
    auto window = app.create_window(app::main_window_options());
    if (!window) return fail(window.error());
    return {};
}

// State with no service to start, Updates, window "main" and the tray, as
// the setup hook makes them, without the menu, the shortcut and the start
// gate.
Result<> desktop_setup(fw::App& app) {
    auto data_dir = app.app_data_dir();
    if (!data_dir) return fail(data_dir.error());
    app.manage(std::make_shared<update::Updates>());
    app.manage(std::make_shared<State>(*data_dir, RuntimeCommand{}));
    app.manage(std::make_shared<tray::TrayState>(false));
    auto window = app.create_window(app::main_window_options());
    if (!window) return fail(window.error());
    // Setup ends with the tray's result, so a tray failure fails the whole setup.
    return tray::create_tray(app);
}

// Splits on NUL bytes. A trailing NUL adds no empty last item, so "a\0b\0" gives {"a","b"}, but
// "a\0\0b" gives {"a","","b"}, and empty text gives nothing.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// The state letter and the parent of a process, from /proc/<pid>/stat.
std::optional<std::pair<char, pid_t>> proc_stat(pid_t pid) {
    const std::string stat = test::read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) return std::nullopt;
    // After the last ')' the fields read " S 1234 ...", so the first token is the state letter and
    // the second is the parent's pid.
    std::istringstream rest(stat.substr(close + 1));
    char letter = 0;
    pid_t parent = 0;
    if (!(rest >> letter >> parent)) return std::nullopt;
    return std::pair{letter, parent};
}

// The value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' decodes only when two hex digits follow it; "%zz" or a '%' near the end is copied
        // as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            // For example, "%7B" gives 7*16+11 = 123, which is '{'.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

ShellApp::ShellApp(ShellAppOptions options)
    : m_data_dir("shell-test"), m_clock(std::make_shared<fw::ManualClock>()) {
    // This entry is appended last and setenv overwrites, so it wins over a caller's entry of the
    // same name.
    options.env.emplace_back("BRINDLECOVE_STANDIN_FOUND", "all");
    for (const auto& [name, value] : options.env) {
        ::setenv(name.c_str(), value.c_str(), 1);
        // The names are kept so the destructor can unset them; a repeated name is listed twice.
        m_env_names.push_back(name);
    }
    fw::Builder builder = app::make_builder();
    fw::HeadlessOptions headless;
    headless.data_dir = m_data_dir.path();
    headless.resource_dir = standin_resource_dir();
    switch (options.setup) {
        // Full keeps make_builder's own setup hook, with everything in it.
        case ShellAppOptions::Setup::Full:
            break;
        case ShellAppOptions::Setup::StateAndMainWindow:
            // The service command is captured by value, so the hook does not depend on `options`
            // outliving the constructor.
            builder.setup = [service = options.service](fw::App& app) {
                return state_and_main_window(app, service);
            };
            break;
        case ShellAppOptions::Setup::Desktop:
            builder.setup = desktop_setup;
            // Desktop runs with no resource folder at all.
            headless.resource_dir.reset();
            break;
    }
    headless.args = options.args;
    headless.clock = m_clock;
    ctx::AppContext context = generated_context();
    // The test may alter the context before it is frozen into the shared const copy.
    if (options.edit_context) options.edit_context(context);
    m_app = std::make_shared<fw::HeadlessApp>(
        std::make_shared<const ctx::AppContext>(std::move(context)), std::move(builder),
        std::move(headless));
}

// One round of the teardown: gives true when it found a service to stop.
bool ShellApp::stop_everything() {
    // This sets `quitting` even when no service is held.
    bool found = stop_held_service(*m_app);
    // A start under way owns its process; its owner reaps it.
    for (pid_t pid : services()) {
        // Pids found by scanning count as found, even when they were already ending.
        found = true;
        ::kill(pid, SIGKILL);
    }
    // Every sleeper wakes, finds `quitting` (or its deadline passed) and ends.
    m_clock->advance(std::chrono::hours(1));
    return found;
}

ShellApp::~ShellApp() {
    // A restart that looked at `quitting` just before it was set may still
    // start one more service: stop until a few quiet rounds in a row.
    for (int quiet = 0, round = 0; quiet < 3 && round < 200; ++round) {
        // Any round that finds a service resets the count. The loop ends after three quiet rounds
        // or 200 rounds, about four seconds of sleeps.
        quiet = stop_everything() ? 0 : quiet + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& name : m_env_names) ::unsetenv(name.c_str());
    // The app and clock go to keep_until_exit, so they outlive this object until the process
    // exits.
    keep_until_exit(m_app);
    keep_until_exit(m_clock);
}

Result<> ShellApp::start() {
    return m_app->start();
}

std::vector<std::string> ShellApp::main_history() {
    auto window = m_app->headless_window(kMainWindow);
    // With no main window the history is empty, and main_url then gives "".
    return window ? window->record().history : std::vector<std::string>{};
}

std::string ShellApp::main_url() {
    auto history = main_history();
    return history.empty() ? std::string() : history.back();
}

std::vector<std::string> ShellApp::log_lines() {
    std::vector<std::string> lines;
    // If the log file does not exist yet, the result is no lines.
    std::ifstream in(runtime_log_path(m_data_dir.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ShellApp::supervisor_lines() {
    std::vector<std::string> lines;
    for (auto& line : log_lines())
        if (line.rfind("desktop: ", 0) == 0) lines.push_back(line);
    return lines;
}

uint64_t ShellApp::generation() {
    auto s = state();
    // The generation has its own mutex, separate from the one guarding `quitting` and `child`.
    std::lock_guard lock(s->generation_mutex);
    return s->generation;
}

bool ShellApp::quitting() {
    auto s = state();
    std::lock_guard lock(s->mutex);
    return s->quitting;
}

std::optional<pid_t> ShellApp::child_pid() {
    auto s = state();
    std::lock_guard lock(s->mutex);
    if (!s->child) return std::nullopt;
    return s->child->pid();
}

std::vector<pid_t> ShellApp::services() {
    // An exact environment entry ties a sidecar child to this app's data folder, so services of
    // other ShellApps in the same test process are left alone.
    const std::string mine = "BRINDLECOVE_CONFIG_DIR=" + m_data_dir.path().string();
    std::vector<pid_t> pids;
    for (pid_t pid : sidecar_children()) {
        auto environment = process_environ(pid);
        if (std::find(environment.begin(), environment.end(), mine) != environment.end())
            pids.push_back(pid);
    }
    return pids;
}

bool stop_held_service(fw::HeadlessApp& app) {
    // With no State managed, nothing is changed and the result is false.
    auto state = app.try_state<State>();
    if (!state) return false;
    std::optional<proc::Child> child;
    {
        std::lock_guard lock(state->mutex);
        state->quitting = true;
        // The child is taken out under the lock but killed and waited for outside it, so other
        // users of the mutex are not held up by the wait.
        child.swap(state->child);
    }
    if (!child) return false;
    (void)child->kill();
    (void)child->wait();
    return true;
}

ctx::AppContext generated_context() {
    ctx::IconDecoder decode = [](std::string_view, int size) -> Result<ctx::Image> {
        // The icon is all-zero RGBA of size*size*4 bytes for any requested size.
        return ctx::Image{std::vector<std::uint8_t>(std::size_t(size) * size * 4, 0), size, size};
    };
    return ctx::build_generated_context(ctx::embedded_pages(), 32, decode);
}

void keep_until_exit(std::shared_ptr<void> value) {
    fw::keep_for_process(std::move(value));
}

fs::path standin_resource_dir() {
    return fs::path(BRINDLE_BINARY_DIR) / "app";
}

std::optional<fw::Json> page_data(const std::string& url, const std::string& page) {
    // The page's data is the URL fragment after "<root><page>#". It is percent-decoded, then
    // parsed as JSON without exceptions, and invalid JSON gives nullopt.
    const std::string prefix = std::string(fw::kLocalRoot) + page + "#";
    if (url.rfind(prefix, 0) != 0) return std::nullopt;
    auto data = fw::Json::parse(percent_decode(std::string_view(url).substr(prefix.size())),
                                nullptr, false);
    if (data.is_discarded()) return std::nullopt;
    return data;
}

bool process_running(pid_t pid) {
    // A child of ours runs until it can be waited for: its main thread may
    // show as a zombie a moment before the last of its threads has ended.
    // WNOWAIT leaves the status for the child's owner to collect.
    siginfo_t info{};
    // For our own child, waitid fills si_pid only once it has exited, so a zero si_pid means it is
    // still running. For any other process waitid fails and the stat letter decides.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid != pid;
    auto stat = proc_stat(pid);
    // 'Z' (zombie) and 'X' (dead) count as not running, as does a stat that cannot be parsed.
    return stat && stat->first != 'Z' && stat->first != 'X';
}

bool process_gone(pid_t pid) {
    // Only ESRCH proves the process is gone. EPERM means it exists, so the result is false.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

std::vector<pid_t> sidecar_children() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        auto stat = proc_stat(pid);
        // Only direct, non-zombie children of this test process are considered.
        if (!stat || stat->second != ::getpid() || stat->first == 'Z') continue;
        auto args = process_cmdline(pid);
        // A sidecar is recognised by "--sidecar" as its last argument.
        if (!args.empty() && args.back() == "--sidecar") pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> process_environ(pid_t pid) {
    return split_nul(test::read_all("/proc/" + std::to_string(pid) + "/environ"));
}

std::vector<std::string> process_cmdline(pid_t pid) {
    return split_nul(test::read_all("/proc/" + std::to_string(pid) + "/cmdline"));
}

std::optional<EntryAddress> entry_of(const std::string& url) {
    // The token must be exactly 48 characters of the URL-safe base64 alphabet. `to` runs to the
    // next '&' and is kept undecoded.
    static const std::regex entry(
        R"(http://127\.0\.0\.1:(\d+)/api/desktop/enter\?token=([A-Za-z0-9_-]{48})&to=([^&]*))");
    std::smatch match;
    if (!std::regex_match(url, match, entry)) return std::nullopt;
    // The captures fill the port, token and target in that order.
    return EntryAddress{static_cast<uint16_t>(std::stoi(match[1])), match[2], match[3]};
}

}  // namespace bc::shell::testing
