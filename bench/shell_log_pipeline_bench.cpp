// The service log under a flood, end to end: the stand-in service prints
// 1,000,000 lines of 100 bytes (500,000 on standard output and 500,000 on
// standard error, as fast as it can, each stream ending with "flood done"),
// against the same program's same flood written by `cat` into files (one
// `cat` per stream: the floor), in one run.
//
// Ours: the program (on a private desktop, fresh home) starts the service;
// its two readers write every line to logs/runtime.log, rotated at 5 MiB.
// Baseline: the stand-in started directly, each stream piped into a `cat`
// writing its own file.
//
// Both are timed the same way, by a reader that follows the file(s) as they
// grow, until it has seen both "flood done" lines, and two figures are given:
//   flood    from the moment it sees the flood's first line: the pipeline's
//            own throughput, to the millisecond;
//   service  from the service's start (its start time in /proc, which the
//            kernel keeps in 10 ms ticks, too coarse to time a floor of about
//            100 ms well): the same plus the service's start.
// The follower walks the rotation chain (.3 .2 .1 and the log) from the file
// it holds to the next one, so it reads every line however often the log
// rotates, and it counts each stream's lines, so a line the program lost
// shows. Runs alternate; the medians are compared as lines per second.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_bench.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace bc::bench;
using namespace std::chrono_literals;

constexpr long kLinesPerStream = 500'000;
constexpr int kRuns = 9;
constexpr auto kLimit = 180s;

const bc::proc::EnvVars kFlood{{"BRINDLECOVE_STANDIN_FLOOD", std::to_string(kLinesPerStream)},
                               {"BRINDLECOVE_STANDIN_FLOOD_MARK", "1"}};

// Follows a log by name through its rotations. The files from newest to
// oldest are name, name.1, name.2 and name.3; the file held open is read to
// its end, then the next newer one is opened. Before anything is held, the
// oldest file there is comes first.
class Follower {
  public:
    explicit Follower(fs::path path) : m_path(std::move(path)) {}
    ~Follower() {
        if (m_fd >= 0) ::close(m_fd);
    }

    // Reads whatever is new; gives true when anything was.
    bool poll() {
        bool read_any = m_fd >= 0 && drain();
        while (auto next = next_file()) {
            if (m_fd >= 0) {
                // Renamed away: whatever was written to it before is read first.
                read_any = drain() || read_any;
                ::close(m_fd);
            }
            m_fd = next->first;
            m_inode = next->second;
            read_any = drain() || read_any;
        }
        return read_any;
    }

    long out_lines = 0;
    long err_lines = 0;
    int marks = 0;
    std::optional<Clock::time_point> first_line;

  private:
    // The file after the one held, opened, with its inode; nothing while the
    // one held is still the newest (or while the chain is being rotated).
    std::optional<std::pair<int, ino_t>> next_file() {
        // Looked at newest first: a rotation moves files towards older names,
        // the way the look goes, so one that happens meanwhile can show a
        // file twice but never hide one; the first place a file shows is
        // right after its newer neighbour's.
        const std::array<fs::path, 4> chain{m_path, m_path.string() + ".1", m_path.string() + ".2",
                                            m_path.string() + ".3"};
        std::array<ino_t, 4> inodes{};
        for (std::size_t i = 0; i < chain.size(); ++i) {
            struct stat st {};
            inodes[i] = ::stat(chain[i].c_str(), &st) == 0 ? st.st_ino : 0;
        }
        auto oldest = [&]() -> std::optional<std::size_t> {
            for (std::size_t i = chain.size(); i-- > 0;)
                if (inodes[i] != 0) return i;
            return std::nullopt;
        };
        std::optional<std::size_t> want;
        if (m_fd < 0) {
            want = oldest();
        } else {
            const auto held = std::find(inodes.begin(), inodes.end(), m_inode);
            if (held == inodes.begin()) return std::nullopt;
            if (held != inodes.end()) {
                want = static_cast<std::size_t>(held - inodes.begin()) - 1;
            } else {
                // Not in the chain: either it moved more than once during the
                // look (look again next time) or it was deleted, and then the
                // file after it is the oldest there is.
                struct stat st {};
                if (::fstat(m_fd, &st) != 0 || st.st_nlink > 0) return std::nullopt;
                want = oldest();
            }
        }
        if (!want || inodes[*want] == 0) return std::nullopt;
        const int fd = ::open(chain[*want].c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == inodes[*want])
            return std::pair{fd, inodes[*want]};
        // It moved on between the look and the opening: look again next time.
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }

    bool drain() {
        bool read_any = false;
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) return read_any;
            read_any = true;
            m_partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (;;) {
                const auto end = m_partial.find('\n', start);
                if (end == std::string::npos) break;
                count(std::string_view(m_partial).substr(start, end - start));
                start = end + 1;
            }
            m_partial.erase(0, start);
        }
    }

    void count(std::string_view line) {
        if (line.starts_with("flood out ")) {
            ++out_lines;
        } else if (line.starts_with("flood err ")) {
            ++err_lines;
        } else if (line == "flood done") {
            ++marks;
            return;
        } else {
            return;
        }
        if (!first_line) first_line = Clock::now();
    }

    fs::path m_path;
    int m_fd = -1;
    ino_t m_inode = 0;
    std::string m_partial;
};

double boottime_seconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// When the process started, on the boot-time clock, in seconds.
std::optional<double> process_start_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The fields after the name start with the third (the state); the start
    // time is the 22nd.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) rest >> field;
    unsigned long long ticks = 0;
    if (!(rest >> ticks)) return std::nullopt;
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Flood {
    double seconds = 0;    // from the first flood line seen
    double done_boot = 0;  // when the marks were seen, on the boot-time clock
};

// Follows the files until both marks are in.
Flood follow_flood(const std::vector<Follower*>& followers) {
    const auto deadline = Clock::now() + kLimit;
    for (;;) {
        bool read_any = false;
        int marks = 0;
        for (auto* f : followers) {
            read_any = f->poll() || read_any;
            marks += f->marks;
        }
        if (marks >= 2) {
            const double done_boot = boottime_seconds();
            const auto done = Clock::now();
            auto first = done;
            for (auto* f : followers)
                if (f->first_line) first = std::min(first, *f->first_line);
            return {std::chrono::duration<double>(done - first).count(), done_boot};
        }
        if (Clock::now() >= deadline)
            throw std::runtime_error("the flood never ended in the files");
        if (!read_any) std::this_thread::sleep_for(1ms);
    }
}

// The service the program started: the stand-in below it serving the page.
std::optional<pid_t> find_service(pid_t app) {
    std::error_code ec;
    const fs::path standin = fs::canonical(standin_program(), ec);
    for (pid_t pid : descendants(app)) {
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec || exe != standin) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find("--sidecar") != std::string::npos) return pid;
    }
    return std::nullopt;
}

// Every line of both streams must be in the files. A shortfall means the
// program lost lines or, on a very busy machine, that the follower fell four
// rotations behind and a file was deleted before it was read.
long checked_lines(const char* who, long out, long err) {
    if (out != kLinesPerStream || err != kLinesPerStream)
        throw std::runtime_error(std::string(who) + ": the follower read " + std::to_string(out) +
                                 " + " + std::to_string(err) + " flood lines, not " +
                                 std::to_string(kLinesPerStream) + " + " +
                                 std::to_string(kLinesPerStream) + ": lines were lost");
    return out + err;
}

struct Run {
    double flood_seconds = 0;
    double service_seconds = 0;
    long lines = 0;
};

double since_start(std::optional<pid_t> service, const Flood& flood) {
    auto started = service ? process_start_seconds(*service) : std::nullopt;
    if (!started) throw std::runtime_error("the service's start time could not be read");
    return flood.done_boot - *started;
}

Run run_ours(bc::e2e::Desktop& desktop) {
    bc::proc::EnvVars env{{"BRINDLECOVE_STANDIN_FOUND", "all"}};
    env.insert(env.end(), kFlood.begin(), kFlood.end());
    Launched app(desktop, {app_program().string()}, env);
    Follower log(app.home() / ".local/share/brindlecove.desktop/logs/runtime.log");
    const Flood flood = follow_flood({&log});
    // Looked for only now: reading all of /proc would hold the follower up.
    const double service_seconds = since_start(find_service(app.pid()), flood);
    return {flood.seconds, service_seconds, checked_lines("ours", log.out_lines, log.err_lines)};
}

// The stand-in with each stream piped into a `cat` that writes a file.
Run run_cat() {
    const fs::path dir = bc::e2e::make_temp_dir("bc-bench-cat");
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("no pipes");

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (auto& [name, value] : kFlood) env_text.push_back(name + "=" + value);
    env_text.push_back("BRINDLECOVE_APP_DIR=" +
                       (standin_program().parent_path() / "runtime").string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Standard input from `in`; standard output to `out` or, when a file is
    // named, to that file; standard error to `err` when given.
    auto spawn = [&](std::vector<std::string> argv, int in, int out, int err,
                     const fs::path& out_file) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        if (out_file.empty()) {
            posix_spawn_file_actions_adddup2(&actions, out, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed) throw std::runtime_error(argv[0] + ": " + std::strerror(failed));
        return pid;
    };
    const pid_t cat_out = spawn({"cat"}, out_pipe[0], -1, -1, dir / "out.log");
    const pid_t cat_err = spawn({"cat"}, err_pipe[0], -1, -1, dir / "err.log");
    Follower out(dir / "out.log"), err(dir / "err.log");
    const pid_t service =
        spawn({standin_program().string(), "--sidecar"}, in_pipe[0], out_pipe[1], err_pipe[1], {});
    for (int fd : {in_pipe[0], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);

    const Flood flood = follow_flood({&out, &err});
    const double service_seconds = since_start(service, flood);

    // Closing its standard input stops the service; the cats then see the end.
    ::close(in_pipe[1]);
    for (pid_t pid : {service, cat_out, cat_err}) ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return {flood.seconds, service_seconds, checked_lines("cat", out.out_lines, err.err_lines)};
}

}  // namespace

int main() {
    return guarded_main([] {
        bc::e2e::Desktop desktop;
        std::vector<double> ours_flood, base_flood, ours_service, base_service;
        for (int run = 0; run < kRuns; ++run) {
            const bool ours_first = run % 2 == 0;
            for (bool which : {ours_first, !ours_first}) {
                const Run r = which ? run_ours(desktop) : run_cat();
                const double flood = static_cast<double>(r.lines) / r.flood_seconds;
                const double service = static_cast<double>(r.lines) / r.service_seconds;
                (which ? ours_flood : base_flood).push_back(flood);
                (which ? ours_service : base_service).push_back(service);
                std::printf(
                    "run %d %-8s %ld lines; flood %.3f s: %.0f lines/s; service %.3f s: %.0f "
                    "lines/s\n",
                    run + 1, which ? "ours" : "cat", r.lines, r.flood_seconds, flood,
                    r.service_seconds, service);
                std::fflush(stdout);
            }
        }
        print_ratio("log pipeline throughput, flood (median of " + std::to_string(kRuns) + ")",
                    median(ours_flood) / 1000.0, median(base_flood) / 1000.0, "klines/s",
                    "ratio >= 0.8");
        print_ratio("log pipeline throughput, service (median of " + std::to_string(kRuns) + ")",
                    median(ours_service) / 1000.0, median(base_service) / 1000.0, "klines/s",
                    "ratio >= 0.8");
        return 0;
    });
}
