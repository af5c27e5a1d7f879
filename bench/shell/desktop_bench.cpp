/*
 * Helpers shared by the desktop shell benchmarks: program paths and the environment each launched
 * program gets, a Launched object that starts a program with a fresh home and on destruction kills
 * it and every helper it started, screen polls for the splash's logo, a memory walk over a process
 * tree that skips the service's subtree, and percentile and printing figures. launch_splash ties
 * these together: it waits for the screen to clear, then starts either the shell or the minimal
 * web view with the same environment. Process trees come from one snapshot of /proc, so a process
 * started after the snapshot is not seen.
 */
#include "desktop_bench.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bc::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path app_program() {
    return fs::path(BRINDLE_BINARY_DIR) / "app" / "brindlecove-desktop";
}
fs::path standin_program() {
    return e2e::standin_binary();
}
fs::path minimal_webview_program() {
    return BRINDLE_MINIMAL_WEBVIEW;
}
fs::path pages_dir() {
    return fs::path(BRINDLE_SOURCE_DIR) / "pages";
}

// Home and the XDG folders all point into the fresh `home`, with XDG_RUNTIME_DIR the home itself,
// so each run starts with no saved state; `extra` is appended after these entries.
proc::EnvVars program_env(const e2e::Desktop& desktop, const fs::path& home,
                          const proc::EnvVars& extra) {
    proc::EnvVars env = desktop.env();
    env.emplace_back("HOME", home.string());
    env.emplace_back("XDG_DATA_HOME", (home / ".local" / "share").string());
    env.emplace_back("XDG_CONFIG_HOME", (home / ".config").string());
    env.emplace_back("XDG_CACHE_HOME", (home / ".cache").string());
    env.emplace_back("XDG_RUNTIME_DIR", home.string());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

namespace {

// The process's state letter from /proc/<pid>/stat; nothing once it is gone.
std::optional<char> process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name in "pid (name) S ..." may hold ')' or spaces, so the last ')' is the one
    // that ends it; the state letter sits two characters after it.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

bool alive(pid_t pid) {
    auto state = process_state(pid);
    // An unreadable stat (the process already reaped), a zombie ('Z') or a dead ('X') process all
    // count as not alive.
    return state && *state != 'Z' && *state != 'X';
}

// Every process's parent, read from /proc.
std::multimap<pid_t, pid_t> children_by_parent() {
    std::multimap<pid_t, pid_t> children;
    DIR* dir = opendir("/proc");
    if (!dir) return children;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only all-digit names are processes; entries such as "self" or "." stop strtol before
        // their end and are skipped.
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(in, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        // After ") " come the state letter and then the parent pid; keying the map by parent lets
        // equal_range give a process's children.
        rest >> state >> parent;
        children.emplace(parent, static_cast<pid_t>(pid));
    }
    closedir(dir);
    return children;
}

long smaps_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        // Lines read like "Pss:   1234 kB"; atol skips the spaces after the colon and stops at "
        // kB", giving KiB. A missing file or field gives 0.
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

// A depth-first walk over one snapshot; `root` itself is not in the result.
std::vector<pid_t> descendants(pid_t root) {
    const auto children = children_by_parent();
    std::vector<pid_t> found;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

Launched::Launched(const e2e::Desktop& desktop, std::vector<std::string> argv,
                   const proc::EnvVars& extra) {
    m_home = e2e::make_temp_dir("bc-bench-home");
    proc::SpawnOptions options;
    options.env = program_env(desktop, m_home, extra);
    options.in = options.out = options.err = proc::Stdio::Null;
    // The start time is taken before spawning, so a duration measured from started() includes the
    // spawn itself.
    m_started = Clock::now();
    auto child = proc::spawn(argv, options);
    if (!child) throw std::runtime_error(argv.front() + " did not start: " + child.error());
    m_child.emplace(std::move(*child));
    m_pid = m_child->pid();
}

Launched::~Launched() {
    // The tree is read before the kill: once the program is gone its helpers
    // are handed to another parent.
    const auto helpers = descendants(m_pid);
    (void)m_child->kill();
    (void)m_child->wait();
    // Helpers get up to ten seconds to exit after their parent is killed; any still alive then is
    // killed outright.
    e2e::wait_until([&] { return std::none_of(helpers.begin(), helpers.end(), alive); }, 10s);
    for (pid_t pid : helpers) {
        if (alive(pid)) ::kill(pid, SIGKILL);
    }
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_home, ec);
}

std::optional<Clock::time_point> wait_for_logo(ScreenWatch& screen,
                                               std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // The time is taken before the screen is read, so the moment given is when the capture
        // that showed the logo began.
        const auto now = Clock::now();
        if (screen.count(kAccent) >= kLogoPixels) return now;
        std::this_thread::sleep_for(3ms);
    }
    return std::nullopt;
}

bool wait_for_clear_screen(ScreenWatch& screen, std::chrono::milliseconds limit) {
    // Fewer than 10 accent pixels counts as clear, far below the 800 that mean the logo is shown.
    return e2e::wait_until([&] { return screen.count(kAccent) < 10; }, limit);
}

std::vector<ProcessMemory> tree_memory(pid_t root, const fs::path& left_out) {
    std::error_code ec;
    // If the path cannot be resolved, `service` is empty and matches no process, so nothing is
    // left out.
    const fs::path service = fs::canonical(left_out, ec);
    const auto children = children_by_parent();
    std::vector<ProcessMemory> found;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        // Skipping before the children are queued leaves out the service's whole subtree, not only
        // the service.
        if (!ec && exe == service) continue;
        found.push_back({pid, comm_of(pid), smaps_field(pid, "Pss"), smaps_field(pid, "Rss")});
        auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it) todo.push_back(it->second);
    }
    return found;
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

double percentile(std::vector<double> values, double p) {
    // Empty input gives NaN instead of indexing out of range.
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Linear interpolation between the nearest ranks: for {10, 20, 30, 40} and p = 0.5, at = 1.5,
    // low = 1, high = 2, giving 20 + 10 * 0.5 = 25, so an even count gives the mean of the middle
    // two.
    const double at = p * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(at));
    const auto high = static_cast<std::size_t>(std::ceil(at));
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void print_ratio(const std::string& label, double ours, double baseline, const std::string& unit,
                 const std::string& goal) {
    std::printf("%s: ours %s %s, baseline %s %s, ratio %s (goal: %s)\n", label.c_str(),
                fixed(ours, 2).c_str(), unit.c_str(), fixed(baseline, 2).c_str(), unit.c_str(),
                fixed(ours / baseline, 2).c_str(), goal.c_str());
    // Flushing puts each line out at once even when standard output is a pipe, where it would
    // otherwise wait in the buffer.
    std::fflush(stdout);
}

int guarded_main(const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}

std::unique_ptr<Launched> launch_splash(const e2e::Desktop& desktop, ScreenWatch& screen,
                                        bool ours) {
    using namespace std::chrono_literals;
    // Waiting for the last program's logo to leave keeps a leftover splash from being timed as the
    // new start's.
    if (!wait_for_clear_screen(screen, 15s))
        throw std::runtime_error("the logo of the last start is still on the screen");
    const proc::EnvVars env{{"BRINDLECOVE_STANDIN_FOUND", "all"},
                            {"BRINDLECOVE_STANDIN_PORT_LINE", "never"}};
    std::vector<std::string> argv;
    if (ours)
        argv = {app_program().string()};
    else
        argv = {minimal_webview_program().string(), pages_dir().string()};
    return std::make_unique<Launched>(desktop, argv, env);
}

}  // namespace bc::bench
