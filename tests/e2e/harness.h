#pragma once
// End-to-end harness: a private desktop (Xvfb, a D-Bus session bus and a small
// window manager) and the real program started on it, with a temporary home,
// the stand-in service beside it and the test probe to read its windows.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/run_to_end.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace bc::e2e {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Polls `ready` every 50 ms (a look may take a screenshot) until it holds or
// `limit` passes.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
    return test::wait_until(ready, limit, 50ms);
}

class Desktop {
  public:
    // X11: Xvfb with openbox; X11Bare: Xvfb alone; Wayland: weston's headless
    // compositor, which has no keyboard, so no window ever has the focus;
    // WaylandKeyboard: weston in a window on Xvfb, whose keyboard (typed to
    // with xdotool) is the compositor's. Each with its own D-Bus session bus.
    enum class Kind { X11, X11Bare, Wayland, WaylandKeyboard };
    explicit Desktop(Kind kind = Kind::X11);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The X display (":5"), also under weston on Xvfb.
    const std::string& display() const { return m_display; }
    const std::string& bus() const { return m_bus; }
    // The environment a desktop program gets here.
    proc::EnvVars env() const;
    // Runs a program on this desktop to its end; on weston on Xvfb it also
    // sees the X display (xdotool types into weston's window there).
    Result<proc::Output> run(const std::vector<std::string>& argv, proc::EnvVars extra = {}) const;
    // The first X window whose name matches `name` (a regular expression)
    // once the X server shows it mapped; empty when none is within `limit`.
    // A program reports a window shown once it asked for the map, which the
    // server and the window manager carry out a little later.
    std::string mapped_window(const std::string& name,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // A PNG screenshot of the whole screen.
    std::filesystem::path screenshot(const std::filesystem::path& file) const;
    // How many pixels of the screenshot are within a few per cent of `colour` ("#5d52b0").
    long count_colour(const std::filesystem::path& png, const std::string& colour) const;

  private:
    std::optional<proc::Child> m_xvfb;
    std::optional<proc::Child> m_dbus;
    std::optional<proc::Child> m_wm;
    std::optional<proc::Child> m_weston;
    Kind m_kind;
    std::filesystem::path m_runtime_dir;  // weston's own, 0700
    std::filesystem::path m_bus_dir;      // the bus's socket, removed with the desktop
    std::string m_display;
    std::string m_wayland_socket;
    std::string m_bus;
};

struct AppOptions {
    proc::EnvVars env;  // added to the desktop's environment
    std::vector<std::string> args;
    // Overrides the stand-in's behaviour (BRINDLECOVE_STANDIN_* variables).
    bool probe = true;
    // The program to start; the end-to-end variant in the build tree when empty.
    std::filesystem::path binary;
    // Runs before the program starts, with the data folder it will use (not
    // yet made), to leave files there.
    std::function<void(const std::filesystem::path& data_dir)> prepare;
    // The home of an earlier run, to start on again; the caller removes it.
    // Empty: a new temporary home, removed at the end.
    std::filesystem::path home;
};

inline AppOptions with_env(proc::EnvVars env) {
    AppOptions options;
    options.env = std::move(env);
    return options;
}

class AppUnderTest {
  public:
    AppUnderTest(Desktop& desktop, AppOptions options = {});
    ~AppUnderTest();
    AppUnderTest(const AppUnderTest&) = delete;
    AppUnderTest& operator=(const AppUnderTest&) = delete;

    // The temporary home and the application's data folder inside it.
    const std::filesystem::path& home() const { return m_home; }
    std::filesystem::path data_dir() const;
    pid_t pid() const { return m_child ? m_child->pid() : -1; }

    // Asks the probe; an answer {"ok": false} or no answer gives nullopt.
    std::optional<Json> probe(const Json& request, std::chrono::milliseconds limit = 10s) const;
    std::optional<Json> eval(const std::string& window, const std::string& js) const;
    // Why the last probe request gave nothing.
    std::string last_error() const;
    Json window(const std::string& label) const;
    Json state() const;

    // Waits for the process to end; gives its exit status text.
    std::optional<proc::ExitStatus> wait_exit(std::chrono::milliseconds limit);
    bool running();
    std::string stderr_text() const;

    // Addresses and folders the program handed to the system's opener (a
    // stand-in default program installed in the temporary home).
    std::vector<std::string> opened() const;

    // Starts the program (or `binary`) again on the same home (a second
    // instance), with `env` replacing variables of the same name and `unset`
    // removed.
    Result<proc::Output> start_again(const std::vector<std::string>& args,
                                     const proc::EnvVars& env = {},
                                     const std::vector<std::string>& unset = {},
                                     const std::filesystem::path& binary = {}) const;

  private:
    Desktop& m_desktop;
    std::filesystem::path m_home;
    bool m_own_home = true;
    std::filesystem::path m_probe_path;
    std::optional<proc::Child> m_child;
    struct Captured {
        std::mutex mutex;
        std::string text;
    };
    std::shared_ptr<Captured> m_stderr = std::make_shared<Captured>();
    std::shared_ptr<Captured> m_last_error = std::make_shared<Captured>();
    std::thread m_stderr_reader;
    proc::EnvVars m_env;
};

// Running processes whose parent is `parent` and whose command name (at most
// 15 characters, as the kernel keeps it) is `name`.
std::set<pid_t> children_named(pid_t parent, const std::string& name);

std::filesystem::path app_binary();       // the end-to-end variant of the program
std::filesystem::path launcher_binary();  // its launcher, as users start it
std::filesystem::path standin_binary();   // the stand-in service beside it
// A new folder under the system's temporary folder, kept until removed.
using test::make_temp_dir;

// The main window's address.
inline std::string url_of(const AppUnderTest& app) {
    return app.window("main").value("url", "");
}

// The window's document is the one at its address, loaded, with the bridge.
// (While a load is under way the address is already the new one.)
inline bool loaded(const AppUnderTest& app, const std::string& window = "main") {
    auto page = app.eval(
        window, "return [document.readyState, location.href, typeof window.__BRINDLECOVE__];");
    return page &&
           *page == Json::array({"complete", app.window(window).value("url", ""), "object"});
}

// The main window shows the service's own page (past its entry address), loaded.
inline bool on_service_page(const AppUnderTest& app) {
    const auto url = url_of(app);
    return url.rfind("http://127.0.0.1:", 0) == 0 &&
           url.find("/api/desktop/enter") == std::string::npos && loaded(app);
}

}  // namespace bc::e2e
