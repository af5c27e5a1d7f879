#pragma once
// The shell on the recording backend, for tests: a HeadlessApp built with the
// shell's handlers, its own temporary data folder, its own context (so the
// permission grants of one test never reach another) and a manual clock.
//
// Setup::Full runs the real setup hook: the start gate checks this machine with
// the stand-in service and starts it. The stand-in is found the packaged way,
// beside the test program, so only a test program built next to a link to the
// stand-in (tests/integration/shell, tests/integration/update_flow) can use
// it. Setup::StateAndMainWindow only creates State and window "main" and
// starts nothing; Setup::Desktop adds Updates and the tray, with no service
// to start and no resource folder.
//
// The application outlives the fixture on purpose: the shell's detached
// threads (exit watchers, output readers, alert threads) hold a handle of it
// for as long as they run, as they may in the real program, whose application
// lives until the process ends. The fixture sets `quitting`, kills the
// services of this application until no start under way brings up another,
// wakes every sleeper of the clock, and keeps the application, its clock and
// its context alive until the test program ends.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/app_context.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "framework/headless/headless_app.h"
#include "shell/runtime_command.h"
#include "shell/state.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace bc::shell::testing {

struct ShellAppOptions {
    enum class Setup { Full, StateAndMainWindow, Desktop };
    Setup setup = Setup::Full;
    // Variables set in this process's environment (which every child
    // inherits) until the fixture ends: BRINDLECOVE_STANDIN_* for the
    // stand-in, BRINDLECOVE_UPDATE_URL. BRINDLECOVE_STANDIN_FOUND=all is
    // always added, so the start gate's check passes on machines without a
    // systemd user manager.
    std::vector<std::pair<std::string, std::string>> env;
    // Changes to the generated context (the updater's settings) before the
    // application is made.
    std::function<void(ctx::AppContext&)> edit_context;
    std::vector<std::string> args{"brindlecove-desktop"};
    // With StateAndMainWindow: how State starts the service; the stand-in
    // found the packaged way when none.
    std::optional<RuntimeCommand> service;

    ShellAppOptions& only_state_and_main_window() {
        setup = Setup::StateAndMainWindow;
        return *this;
    }
    ShellAppOptions& standin(std::string name, std::string value) {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    ShellAppOptions& with_service(RuntimeCommand command) {
        service = std::move(command);
        return *this;
    }
    ShellAppOptions& with_args(std::vector<std::string> values) {
        args = std::move(values);
        return *this;
    }
};

class ShellApp {
  public:
    explicit ShellApp(ShellAppOptions options = {});
    virtual ~ShellApp();
    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    // Runs the setup hook and the Ready event.
    Result<> start();

    fw::HeadlessApp& app() { return *m_app; }
    fw::ManualClock& clock() { return *m_clock; }
    std::shared_ptr<State> state() { return m_state ? m_state : (m_state = app_state(*m_app)); }
    const std::filesystem::path& data_dir() const { return m_data_dir.path(); }

    // Every address window "main" was sent to, oldest first (empty when
    // there is no window "main").
    std::vector<std::string> main_history();
    std::string main_url();
    // All lines of the service log; empty when it does not exist.
    std::vector<std::string> log_lines();
    // The log lines the supervisor wrote ("desktop: ..."), oldest first.
    std::vector<std::string> supervisor_lines();
    uint64_t generation();
    bool quitting();
    // The pid of the service process held in State, if any.
    std::optional<pid_t> child_pid();
    // Running stand-in services of this application (by their data folder),
    // held in State or not.
    std::vector<pid_t> services();

  private:
    bool stop_everything();

    test::TempDir m_data_dir;
    std::vector<std::string> m_env_names;
    std::shared_ptr<fw::ManualClock> m_clock;
    std::shared_ptr<fw::HeadlessApp> m_app;
    std::shared_ptr<State> m_state;
};

// Sets `quitting` in the application's State (if it has one) and kills and
// reaps the service State holds; true when there was one.
bool stop_held_service(fw::HeadlessApp& app);

// Keeps `value` alive until the test program ends: never destroyed, so no
// destructor runs while a detached thread still uses what it holds.
void keep_until_exit(std::shared_ptr<void> value);

// The application's generated context with its own pages. The window icon
// plays no part in these tests: every size is a blank image, which keeps
// standard error quiet.
ctx::AppContext generated_context();

// Polls every 10 ms until something holds or a limit has passed (real time).
using test::wait_until;

// The folder holding the stand-in's page (runtime/dist/index.html): the
// resource folder of the packaged layout in the build tree.
std::filesystem::path standin_resource_dir();

// The data a local page was given in its address: the JSON object in the
// fragment of app://pages.invalid/<page>#...; none when the address is not
// that page or the fragment is not JSON.
std::optional<fw::Json> page_data(const std::string& url, const std::string& page);

// The parts of the service's entry address
// http://127.0.0.1:<port>/api/desktop/enter?token=<48 characters>&to=<path>;
// none for any other address.
struct EntryAddress {
    uint16_t port = 0;
    std::string token;
    std::string to;
};
std::optional<EntryAddress> entry_of(const std::string& url);

// Processes: true while the process runs (it exists and has not exited; a
// child of ours that has exited and waits to be reaped does not run).
bool process_running(pid_t pid);
// True once the process is gone entirely (exited and reaped).
bool process_gone(pid_t pid);
// Children of this process started with "--sidecar" as their last argument.
std::vector<pid_t> sidecar_children();
// The environment and the arguments of a running process.
std::vector<std::string> process_environ(pid_t pid);
std::vector<std::string> process_cmdline(pid_t pid);

}  // namespace bc::shell::testing
