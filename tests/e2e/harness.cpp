/*
 * Builds a private desktop from child processes and runs the program under test on it in a
 * temporary home, reached over a Unix socket probe. Desktop's constructor starts its servers in a
 * fixed order: Xvfb except for headless Wayland, then weston for the Wayland kinds, then
 * dbus-daemon, then openbox for X11 only, because each later step reads the display or bus address
 * an earlier one printed. Desktop::env() passes those addresses on, and AppUnderTest copies them
 * into the environment it starts the program with. AppUnderTest keeps a thread that collects the
 * program's stderr into a shared, locked buffer. Both destructors kill and reap their children
 * before removing the folders they made.
 */
#include "harness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/line_reader.h"

namespace bc::e2e {

// All three paths are fixed names under the app folder of BRINDLE_BINARY_DIR, a value set at build
// time; nothing here checks that the files exist.
std::filesystem::path app_binary() {
    return std::filesystem::path(BRINDLE_BINARY_DIR) / "app" / "brindlecove-desktop-e2e";
}

std::filesystem::path launcher_binary() {
    return std::filesystem::path(BRINDLE_BINARY_DIR) / "app" / "brindlecove-desktop-e2e-launcher";
}

std::filesystem::path standin_binary() {
    return std::filesystem::path(BRINDLE_BINARY_DIR) / "app" / "brindlecove";
}

namespace {

// Reads the first line a child prints on standard output.
std::string first_line(proc::Child& child) {
    proc::LineReader reader(child.take_stdout());
    std::vector<std::string> lines;
    // A batch may hold no lines, so this keeps reading until a line arrives or read_batch returns
    // false, which is taken as the end of output.
    while (lines.empty() && reader.read_batch(lines)) {
    }
    if (lines.empty()) throw std::runtime_error("the helper program printed nothing");
    return lines.front();
}

}  // namespace

Desktop::Desktop(Kind kind) : m_kind(kind) {
    if (kind != Kind::Wayland) {
        proc::SpawnOptions xvfb;
        xvfb.out = proc::Stdio::Pipe;
        xvfb.err = proc::Stdio::Null;
        xvfb.in = proc::Stdio::Null;
        // With -displayfd 1, Xvfb picks a free display number and writes it to its stdout, the
        // pipe; that number becomes m_display with a ":" in front.
        auto x = proc::spawn(
            {"Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"}, xvfb);
        if (!x) throw std::runtime_error("Xvfb: " + x.error());
        m_xvfb.emplace(std::move(*x));
        m_display = ":" + first_line(*m_xvfb);
    }
    // WaylandKeyboard passes both branches: it needs Xvfb for weston's X11 backend, so Xvfb must
    // already be running here.
    if (kind == Kind::Wayland || kind == Kind::WaylandKeyboard) {
        m_runtime_dir = make_temp_dir("bc-e2e-wayland");  // mkdtemp makes it 0700
        proc::SpawnOptions weston;
        weston.env = {{"XDG_RUNTIME_DIR", m_runtime_dir.string()}};
        weston.in = weston.out = weston.err = proc::Stdio::Null;
        // The socket name is relative to XDG_RUNTIME_DIR, which is why its absolute path is built
        // from m_runtime_dir.
        std::vector<std::string> argv{"weston", "--socket=bc-wayland", "--idle-time=0",
                                      "--no-config"};
        if (kind == Kind::Wayland) {
            argv.push_back("--backend=headless-backend.so");
        } else {
            weston.env.emplace_back("DISPLAY", m_display);
            for (const char* arg :
                 {"--backend=x11-backend.so", "--use-pixman", "--width=1400", "--height=900"})
                argv.push_back(arg);
        }
        auto w = proc::spawn(argv, weston);
        if (!w) throw std::runtime_error("weston: " + w.error());
        m_weston.emplace(std::move(*w));
        m_wayland_socket = (m_runtime_dir / "bc-wayland").string();
        // The socket file appearing is the sign that weston is ready; without it the constructor
        // throws after 20 seconds.
        if (!wait_until([&] { return std::filesystem::exists(m_wayland_socket); }, 20s))
            throw std::runtime_error("weston never opened its socket");
    }

    proc::SpawnOptions dbus;
    dbus.out = proc::Stdio::Pipe;
    dbus.err = proc::Stdio::Null;
    dbus.in = proc::Stdio::Null;
    // The bus's socket goes in a folder of its own, which goes with the
    // desktop; the session configuration would leave it in /tmp for good.
    m_bus_dir = make_temp_dir("bc-e2e-bus");
    // --print-address=1 makes the daemon write its bus address to stdout, and first_line reads
    // that address into m_bus.
    auto d = proc::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                          "--address=unix:dir=" + m_bus_dir.string()},
                         dbus);
    if (!d) throw std::runtime_error("dbus-daemon: " + d.error());
    m_dbus.emplace(std::move(*d));
    m_bus = first_line(*m_dbus);

    // Only X11 gets openbox. A failed spawn is ignored, so the desktop then has no window manager,
    // and the pause gives openbox time to start before callers open windows.
    if (kind == Kind::X11) {
        proc::SpawnOptions wm;
        // env() needs both m_display and m_bus, so this step has to come after Xvfb and D-Bus.
        wm.env = env();
        wm.in = wm.out = wm.err = proc::Stdio::Null;
        auto w = proc::spawn({"openbox", "--sm-disable"}, wm);
        if (w) m_wm.emplace(std::move(*w));
        std::this_thread::sleep_for(300ms);
    }
}

Desktop::~Desktop() {
    // Clients are stopped before the servers they use: openbox, then the bus, then weston, then
    // Xvfb, which both weston and openbox draw on. Each child is killed and then waited for so
    // that it is reaped.
    for (auto* child : {&m_wm, &m_dbus, &m_weston, &m_xvfb}) {
        if (*child) {
            (void)(*child)->kill();
            (void)(*child)->wait();
        }
    }
    // The folder paths are empty for kinds that never made them. The error_code overload keeps a
    // failed removal from throwing inside a destructor.
    for (const auto* dir : {&m_runtime_dir, &m_bus_dir}) {
        std::error_code ec;
        if (!dir->empty()) std::filesystem::remove_all(*dir, ec);
    }
}

proc::EnvVars Desktop::env() const {
    // An absolute WAYLAND_DISPLAY lets the program keep its own
    // XDG_RUNTIME_DIR (the temporary home).
    if (!m_wayland_socket.empty())
        return {{"WAYLAND_DISPLAY", m_wayland_socket},
                {"DBUS_SESSION_BUS_ADDRESS", m_bus},
                {"GDK_BACKEND", "wayland"},
                {"NO_AT_BRIDGE", "1"},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    return {{"DISPLAY", m_display},
            {"DBUS_SESSION_BUS_ADDRESS", m_bus},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

Result<proc::Output> Desktop::run(const std::vector<std::string>& argv, proc::EnvVars extra) const {
    proc::RunOptions options;
    options.env = env();
    // Both values are set only for WaylandKeyboard, where tools such as xdotool must reach the
    // Xvfb that weston runs on.
    if (!m_wayland_socket.empty() && !m_display.empty())
        options.env.emplace_back("DISPLAY", m_display);
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    // Each tool run gets at most 60 seconds.
    options.timeout = 60s;
    return proc::run_to_end(argv, options);
}

// xdotool is polled until it prints a window. The first line of its output is the id; a failed run
// or empty output just means another poll, and the result stays empty if `limit` passes.
std::string Desktop::mapped_window(const std::string& name, std::chrono::milliseconds limit) const {
    std::string id;
    wait_until(
        [&] {
            auto found = run({"xdotool", "search", "--onlyvisible", "--name", name});
            if (found && !found->out.empty()) id = found->out.substr(0, found->out.find('\n'));
            return !id.empty();
        },
        limit);
    return id;
}

std::filesystem::path Desktop::screenshot(const std::filesystem::path& file) const {
    (void)run({"import", "-window", "root", file.string()});
    return file;
}

long Desktop::count_colour(const std::filesystem::path& png, const std::string& colour) const {
    // Pixels within 6% of `colour` become white and all others black. The image mean is then the
    // white fraction, and mean*w*h turns it into a count; for example, 0.1 on a 1400x900 screen
    // gives 126000.
    auto out = run({"convert", png.string(), "-fuzz", "6%", "-fill", "white", "-opaque", colour,
                    "-fill", "black", "+opaque", "white", "-format", "%[fx:mean*w*h]", "info:"});
    // -1 marks a run that failed or exited unsuccessfully; it is never a real count.
    if (!out || !out->status.success()) return -1;
    return std::lround(std::atof(out->out.c_str()));
}

namespace {

// A default program for web, mail and folder addresses that only records what
// it was given, one line per call.
void install_stand_in_opener(const std::filesystem::path& home) {
    // The script appends its first argument to opened.txt, which is read back by opened(). The
    // desktop entry passes the address as %u, and mimeapps.list makes the entry the default for
    // http, https, mailto and folders.
    const auto script = home / "opener.sh";
    test::write_all(
        script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (home / "opened.txt").string() + "'\n");
    // Setting owner_all replaces the whole permission set, so the script becomes executable for
    // its owner only.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    test::write_all(
        home / ".local/share/applications/bc-test-opener.desktop",
        "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/"
            "mailto;inode/"
            "directory;\nNoDisplay=true\n");
    test::write_all(home / ".config/mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/http=bc-test-opener.desktop\n"
                    "x-scheme-handler/https=bc-test-opener.desktop\nx-scheme-handler/"
                    "mailto=bc-test-opener.desktop\n"
                    "inode/directory=bc-test-opener.desktop\n");
}

}  // namespace

AppUnderTest::AppUnderTest(Desktop& desktop, AppOptions options) : m_desktop(desktop) {
    // An empty options.home means this object makes the home and removes it in the destructor; a
    // home passed in is left alone.
    m_own_home = options.home.empty();
    m_home = m_own_home ? make_temp_dir("bc-e2e-home") : options.home;
    install_stand_in_opener(m_home);
    m_probe_path = m_home / "probe.sock";
    std::filesystem::remove(m_probe_path);  // left by an earlier run on this home
    m_env = desktop.env();
    m_env.emplace_back("HOME", m_home.string());
    m_env.emplace_back("XDG_DATA_HOME", (m_home / ".local" / "share").string());
    m_env.emplace_back("XDG_CONFIG_HOME", (m_home / ".config").string());
    m_env.emplace_back("XDG_CACHE_HOME", (m_home / ".cache").string());
    // The runtime folder is the home itself, so it is removed together with the home.
    m_env.emplace_back("XDG_RUNTIME_DIR", m_home.string());
    if (options.probe) m_env.emplace_back("BRINDLECOVE_E2E_PROBE", m_probe_path.string());
    // Caller variables come after the defaults above, so they appear later in the list.
    m_env.insert(m_env.end(), options.env.begin(), options.env.end());
    if (options.prepare) options.prepare(data_dir());

    std::vector<std::string> argv{
        (options.binary.empty() ? app_binary() : options.binary).string()};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    proc::SpawnOptions spawn;
    spawn.env = m_env;
    spawn.in = proc::Stdio::Null;
    spawn.out = proc::Stdio::Null;
    // Only stderr is piped; it is collected for stderr_text() and for error messages.
    spawn.err = proc::Stdio::Pipe;
    auto child = proc::spawn(argv, spawn);
    if (!child) throw std::runtime_error("the program did not start: " + child.error());
    m_child.emplace(std::move(*child));
    // The thread holds its own shared pointer to the buffer, so the text it appends stays valid
    // for as long as the thread runs.
    m_stderr_reader =
        std::thread([fd = std::make_shared<proc::Fd>(m_child->take_stderr()), captured = m_stderr] {
            proc::LineReader reader(std::move(*fd));
            std::vector<std::string> lines;
            bool more = true;
            while (more) {
                lines.clear();
                // read_batch returns false once the program's stderr ends, which stops the thread.
                // Each batch is appended under the mutex so that stderr_text() can read while the
                // thread writes.
                more = reader.read_batch(lines);
                std::lock_guard lock(captured->mutex);
                for (auto& line : lines) captured->text += line + "\n";
            }
        });
    // The program counts as ready once a state request gets an answer; each attempt waits at most
    // 1 second, for up to 30 seconds in all.
    if (options.probe && !wait_until(
                             [&] {
                                 return probe(Json{{"op", "state"}}, 1s).has_value();
                             },
                             30s)) {
        // The destructor does not run for a constructor that throws.
        (void)m_child->kill();
        // The kill has to come before the join: the thread only finishes once the program's stderr
        // closes.
        const auto status = m_child->wait();
        m_stderr_reader.join();
        std::error_code ec;
        if (m_own_home) std::filesystem::remove_all(m_home, ec);
        throw std::runtime_error("the program's probe never answered (" +
                                 (status ? status->text() : status.error()) + "); stderr:\n" +
                                 stderr_text());
    }
}

// The same order as the failure path in the constructor: kill and reap the program, then join the
// reader once stderr has closed, then remove a home this object made.
AppUnderTest::~AppUnderTest() {
    if (m_child) {
        (void)m_child->kill();
        (void)m_child->wait();
    }
    if (m_stderr_reader.joinable()) m_stderr_reader.join();
    std::error_code ec;
    if (m_own_home) std::filesystem::remove_all(m_home, ec);
}

std::filesystem::path AppUnderTest::data_dir() const {
    return m_home / ".local" / "share" / "brindlecove.desktop";
}

// Each request uses a new connection: one JSON line is written, and everything up to the first
// newline is read back.
std::optional<Json> AppUnderTest::probe(const Json& request,
                                        std::chrono::milliseconds limit) const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_probe_path.c_str(), sizeof(address.sun_path) - 1);
    // The limit is split into seconds and microseconds for SO_RCVTIMEO; for example, 1500 ms
    // becomes 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return std::nullopt;
    }
    const std::string text = request.dump() + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return std::nullopt;
    }
    std::string answer;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    close(fd);
    // With exceptions turned off, text that is not valid JSON gives a discarded value instead of
    // throwing.
    auto parsed = Json::parse(answer, nullptr, false);
    // Only replies that were bad or refused are recorded for last_error(); a failed connect or
    // write returns early without touching it.
    if (parsed.is_discarded() || !parsed.value("ok", false)) {
        std::lock_guard lock(m_last_error->mutex);
        m_last_error->text = answer.empty() ? "no answer" : answer;
        return std::nullopt;
    }
    // operator[] on a non-const object adds a null "value" if the key is missing, so an ok answer
    // without a value gives null.
    return parsed["value"];
}

std::string AppUnderTest::last_error() const {
    std::lock_guard lock(m_last_error->mutex);
    return m_last_error->text;
}

// Scripts get a 20-second limit, twice the probe's default of 10 seconds.
std::optional<Json> AppUnderTest::eval(const std::string& window, const std::string& js) const {
    return probe(Json{{"op", "eval"}, {"window", window}, {"js", js}}, 20s);
}

Json AppUnderTest::window(const std::string& label) const {
    auto answer = probe(Json{{"op", "window"}, {"window", label}});
    // With no answer, the window is reported as not existing.
    return answer ? *answer : Json{{"exists", false}};
}

Json AppUnderTest::state() const {
    auto answer = probe(Json{{"op", "state"}});
    return answer ? *answer : Json(nullptr);
}

// try_wait holding a value that itself holds a status means the process has exited; a failed
// try_wait, or one with no status yet, keeps the wait going.
std::optional<proc::ExitStatus> AppUnderTest::wait_exit(std::chrono::milliseconds limit) {
    std::optional<proc::ExitStatus> status;
    wait_until(
        [&] {
            auto s = m_child->try_wait();
            if (s && *s) status = **s;
            return status.has_value();
        },
        limit);
    return status;
}

// A try_wait error counts as not running.
bool AppUnderTest::running() {
    auto s = m_child->try_wait();
    return s && !*s;
}

std::string AppUnderTest::stderr_text() const {
    std::lock_guard lock(m_stderr->mutex);
    return m_stderr->text;
}

std::vector<std::string> AppUnderTest::opened() const {
    // If the opener never ran, the file does not exist and the list is empty.
    std::ifstream in(m_home / "opened.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Result<proc::Output> AppUnderTest::start_again(const std::vector<std::string>& args,
                                               const proc::EnvVars& env,
                                               const std::vector<std::string>& unset,
                                               const std::filesystem::path& binary) const {
    // Variables are removed by running the program through env(1) with one "-u NAME" pair per
    // name.
    std::vector<std::string> argv;
    if (!unset.empty()) {
        argv.push_back("env");
        for (const auto& name : unset) argv.insert(argv.end(), {"-u", name});
    }
    argv.push_back((binary.empty() ? app_binary() : binary).string());
    argv.insert(argv.end(), args.begin(), args.end());
    proc::RunOptions options;
    // The first instance's environment is reused with `env` appended, and the arguments it was
    // started with are not repeated.
    options.env = m_env;
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.timeout = 30s;
    return proc::run_to_end(argv, options);
}

std::set<pid_t> children_named(pid_t parent, const std::string& name) {
    std::set<pid_t> found;
    // Each /proc/<pid>/stat reads "pid (comm) state ppid …". The rfind of ')' finds the end of the
    // name even when the name contains spaces or brackets.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string dir = entry.path().filename();
        if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::read_all(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        // For example, "1234 (brindlecove) S 1200" gives state 'S' and ppid 1200. Zombies ('Z')
        // are skipped because they have already ended.
        if (!(rest >> state >> ppid) || ppid != parent || state == 'Z') continue;
        if (stat.substr(open + 1, close - open - 1) == name) found.insert(std::stoi(dir));
    }
    return found;
}

}  // namespace bc::e2e
