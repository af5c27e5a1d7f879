#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/search_path.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace bc::proc {

namespace {

// Everything the child needs between its start and exec, prepared
// beforehand. The child shares our memory until it has called exec (see
// Spawner), so nothing there may allocate, take a lock or write anything of
// ours: it makes system calls only.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    int stdio[3] = {-1, -1, -1};  // -1: inherit
    int report_fd = -1;           // write end of the exec-error pipe
    pid_t parent = -1;
};

// The child's code runs on the spawner's borrowed stack, beside the parent's
// memory: no sanitizer bookkeeping (shadow stacks, fake frames) may run there.
#define BC_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] BC_CHILD_CODE void report_and_exit(int report_fd, int err) {
    const char* p = reinterpret_cast<const char*>(&err);
    std::size_t left = sizeof err;
    while (left > 0) {
        ssize_t n = ::write(report_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    _exit(127);
}

BC_CHILD_CODE void mark_cloexec_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: walk the descriptor table by hand.
    struct rlimit limit {};
    rlim_t end = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        end = limit.rlim_cur;
    }
    end = std::min<rlim_t>(end, rlim_t{1} << 20);
    for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
}

[[noreturn]] BC_CHILD_CODE void run_child(const ChildPlan& plan) {
    // The child dies with us. Should we have died before this took hold, stop.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report_fd, errno);
    if (::getppid() != plan.parent) _exit(127);

    // Lift the sources above 2 first, so that placing one stream can never
    // overwrite the source of another.
    int lifted[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        if (plan.stdio[i] < 0) continue;
        lifted[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
        if (lifted[i] < 0) report_and_exit(plan.report_fd, errno);
    }
    for (int i = 0; i < 3; ++i) {
        if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) report_and_exit(plan.report_fd, errno);
    }
    // Whatever a library left open without close-on-exec stays ours.
    mark_cloexec_from(3);

    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) report_and_exit(plan.report_fd, errno);

    // Ignored or handled signals of ours must not shape the child (an ignored
    // SIGPIPE would survive exec); the starting thread blocks every signal, so
    // nothing can arrive before the defaults are back.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(plan.path, plan.argv, plan.envp);
    report_and_exit(plan.report_fd, errno);
}

// The one thread that starts children. The system's parent-death signal
// follows the thread that started the child, not the process, so starting
// them on short-lived threads (a start gate, a watcher) would kill the service
// as soon as that thread ended. This thread lives as long as the process and
// blocks every signal.
//
// A child is started as vfork does it: it shares our memory, on a stack of
// its own, while this thread waits until it has called exec. A fork would copy
// the page tables of the whole program (the toolkit, the engine and their
// threads) with every other thread's page faults held up meanwhile, and would
// make each page written afterwards fault once more. The first children start
// while the window's first page is still loading, when that costs the most.
class Spawner {
  public:
    static Spawner* instance(std::string& error) {
        static std::mutex guard;
        static Spawner* spawner = nullptr;  // never freed: the thread uses it to the end
        std::lock_guard lock(guard);
        if (spawner == nullptr) {
            auto* fresh = new Spawner;
            if (fresh->start(error)) {
                spawner = fresh;
            } else {
                delete fresh;
            }
        }
        return spawner;
    }

    // The child's pid, or -1 with the error in `err`.
    pid_t start_child(const ChildPlan& plan, int& err) {
        Request request{&plan};
        std::unique_lock lock(m_mutex);
        m_queue.push_back(&request);
        m_wake.notify_one();
        m_done.wait(lock, [&] { return request.done; });
        err = request.err;
        return request.pid;
    }

  private:
    struct Request {
        const ChildPlan* plan;
        pid_t pid = -1;
        int err = 0;
        bool done = false;
    };

    [[noreturn]] BC_CHILD_CODE static int child_main(void* plan) {
        run_child(*static_cast<const ChildPlan*>(plan));
    }

    bool start(std::string& error) {
        // One stack serves every child, as they start one at a time; the
        // page below it is never made accessible, so an overflow faults.
        void* stack = ::mmap(nullptr, kStackBytes + kGuardBytes, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (stack == MAP_FAILED || ::mprotect(static_cast<char*>(stack) + kGuardBytes, kStackBytes,
                                              PROT_READ | PROT_WRITE) != 0) {
            error = os_error_text(errno);
            if (stack != MAP_FAILED) ::munmap(stack, kStackBytes + kGuardBytes);
            return false;
        }
        m_stack_top = static_cast<char*>(stack) + kGuardBytes + kStackBytes;
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        bool started = true;
        try {
            std::thread([this] { loop(); }).detach();
        } catch (const std::system_error& e) {
            error = e.code().message();
            started = false;
            ::munmap(static_cast<char*>(stack), kStackBytes + kGuardBytes);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return started;
    }

    [[noreturn]] void loop() {
        for (;;) {
            Request* request = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_queue.empty(); });
                request = m_queue.front();
                m_queue.pop_front();
            }
            const pid_t pid = ::clone(child_main, m_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD,
                                      const_cast<ChildPlan*>(request->plan));
            int err = pid < 0 ? errno : 0;
            std::lock_guard lock(m_mutex);
            request->pid = pid;
            request->err = err;
            request->done = true;
            m_done.notify_all();
        }
    }

    static constexpr std::size_t kStackBytes = 64 * 1024;
    static constexpr std::size_t kGuardBytes = 4096;

    char* m_stack_top = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<Request*> m_queue;
};

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// execvp's search, done before the child starts so that the child only calls execve.
Result<std::string> find_executable(const std::string& name, const std::string& search_path) {
    if (name.empty()) return fail(os_error_text(ENOENT));
    if (name.find('/') != std::string::npos) return name;
    int err = ENOENT;
    for (const std::string& folder : split_search_path(search_path, PathListStyle::Unix)) {
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        err = EACCES;
    }
    return fail(os_error_text(err));
}

Result<> make_stream(Stdio mode, bool child_reads, Fd& child_end, Fd& parent_end) {
    if (mode == Stdio::Inherit) return {};
    if (mode == Stdio::Null) {
        int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return fail(os_error_text(errno));
        child_end.reset(fd);
        return {};
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    if (child_reads) {
        child_end.reset(fds[0]);
        parent_end.reset(fds[1]);
    } else {
        parent_end.reset(fds[0]);
        child_end.reset(fds[1]);
    }
    return {};
}

const char* signal_abbreviation(int sig) {
    if (sig == SIGKILL) return "KILL";  // the common cases without a table look-up
    if (sig == SIGTERM) return "TERM";
    return ::sigabbrev_np(sig);
}

}  // namespace

// ---- ExitStatus ----

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFSIGNALED(status)) return signaled(WTERMSIG(status));
    if (WIFEXITED(status)) return exited(WEXITSTATUS(status));
    return exited(status);
}

std::optional<std::int32_t> ExitStatus::code() const {
    if (m_signaled) return std::nullopt;
    return m_value;
}

std::optional<int> ExitStatus::signal() const {
    if (!m_signaled) return std::nullopt;
    return m_value;
}

std::string ExitStatus::text() const {
    char buf[64];
    if (!m_signaled) {
        if (m_value >= 0) {
            std::snprintf(buf, sizeof buf, "exit code: %d", m_value);
        } else {
            std::snprintf(buf, sizeof buf, "exit code: 0x%x", static_cast<std::uint32_t>(m_value));
        }
        return buf;
    }
    if (const char* name = signal_abbreviation(m_value)) {
        std::snprintf(buf, sizeof buf, "signal: %d (SIG%s)", m_value, name);
    } else if (m_value >= SIGRTMIN && m_value <= SIGRTMAX) {
        std::snprintf(buf, sizeof buf, "signal: %d (SIGRTMIN+%d)", m_value, m_value - SIGRTMIN);
    } else {
        std::snprintf(buf, sizeof buf, "signal: %d", m_value);
    }
    return buf;
}

// ---- Child ----

Child::Child(pid_t pid, Fd in, Fd out, Fd err)
    : m_pid(pid), m_stdin(std::move(in)), m_stdout(std::move(out)), m_stderr(std::move(err)) {}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)),
      m_status(std::exchange(other.m_status, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        forget();
        m_pid = std::exchange(other.m_pid, -1);
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    forget();
}

void Child::forget() {
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    if (m_pid <= 0 || m_status) return;
    pid_t pid = std::exchange(m_pid, -1);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    // Still running: someone must collect it when it ends, or it would stay a
    // zombie for the rest of our life.
    try {
        std::thread([pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child is collected when we end.
    }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (m_status) return m_status;
    if (m_pid <= 0) return fail("This process record holds no process.");
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == 0) return std::optional<ExitStatus>{};
        if (r == m_pid) {
            m_status = ExitStatus::from_wait_status(status);
            return m_status;
        }
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

Result<ExitStatus> Child::wait() {
    close_stdin();
    if (m_status) return *m_status;
    if (m_pid <= 0) return fail("This process record holds no process.");
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, 0);
        if (r == m_pid) {
            m_status = ExitStatus::from_wait_status(status);
            return *m_status;
        }
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

Result<> Child::kill() {
    if (m_status) return {};
    if (m_pid <= 0) return fail("This process record holds no process.");
    // The pid cannot have been reused: we have not reaped it yet.
    if (::kill(m_pid, SIGKILL) != 0) return fail(os_error_text(errno));
    return {};
}

// ---- spawn ----

namespace {

// The child's environment: ours, with the additions replacing same names, and
// the search path a program name without a slash is looked up in.
struct ChildEnvironment {
    std::vector<std::string> entries;
    std::string search_path;
};

Result<ChildEnvironment> child_environment(const EnvVars& additions) {
    ChildEnvironment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment.entries.emplace_back(*entry);
    }
    std::optional<std::string> path_override;
    for (const auto& [name, value] : additions) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
            return fail("\"" + name + "\" is not a valid environment variable name.");
        }
        if (has_nul(value)) return fail("The environment variable " + name + " holds a NUL byte.");
        std::string prefix = name + "=";
        std::erase_if(environment.entries,
                      [&](const std::string& e) { return e.starts_with(prefix); });
        environment.entries.push_back(prefix + value);
        if (name == "PATH") path_override = value;
    }
    if (path_override) {
        environment.search_path = *path_override;
    } else if (const char* ours = std::getenv("PATH")) {
        environment.search_path = ours;
    } else {
        environment.search_path = "/bin:/usr/bin";
    }
    return environment;
}

// The three standard streams: the ends the child gets (none where it
// inherits ours) and our ends of its pipes.
struct Streams {
    Fd child_ends[3];
    Fd parent_ends[3];
};

Result<> make_streams(const SpawnOptions& options, Streams& streams) {
    const Stdio modes[3] = {options.in, options.out, options.err};
    for (int i = 0; i < 3; ++i) {
        auto made = make_stream(modes[i], i == 0, streams.child_ends[i], streams.parent_ends[i]);
        if (!made) return made;
    }
    return {};
}

// The texts as exec takes them: pointers, the last one null.
std::vector<char*> exec_list(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

Result<pid_t> start_child(const ChildPlan& plan) {
    std::string error;
    Spawner* spawner = Spawner::instance(error);
    if (spawner == nullptr) return fail(error);
    int err = 0;
    const pid_t pid = spawner->start_child(plan, err);
    if (pid < 0) return fail(os_error_text(err));
    return pid;
}

// The error number a child sends when it could not start its program; none
// once its exec has closed the report pipe without a word.
std::optional<int> read_start_error(const Fd& report) {
    int child_error = 0;
    std::size_t got = 0;
    while (got < sizeof child_error) {
        ssize_t n = ::read(report.get(), reinterpret_cast<char*>(&child_error) + got,
                           sizeof child_error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != sizeof child_error) return std::nullopt;
    return child_error;
}

}  // namespace

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return fail("There is no program to start.");
    for (const std::string& arg : argv) {
        if (has_nul(arg)) return fail("An argument of the program holds a NUL byte.");
    }
    auto environment = child_environment(options.env);
    if (!environment) return fail(environment.error());
    auto program = find_executable(argv[0], environment->search_path);
    if (!program) return fail(program.error());
    std::string cwd;
    if (options.cwd) {
        cwd = options.cwd->string();
        if (has_nul(cwd)) return fail("The working folder holds a NUL byte.");
    }

    Streams streams;
    if (auto made = make_streams(options, streams); !made) return fail(made.error());
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Fd report_read(report[0]);
    Fd report_write(report[1]);

    const std::vector<char*> argv_ptrs = exec_list(argv);
    const std::vector<char*> env_ptrs = exec_list(environment->entries);
    ChildPlan plan;
    plan.path = program->c_str();
    plan.argv = argv_ptrs.data();
    plan.envp = env_ptrs.data();
    plan.cwd = options.cwd ? cwd.c_str() : nullptr;
    for (int i = 0; i < 3; ++i) plan.stdio[i] = streams.child_ends[i].get();
    plan.report_fd = report_write.get();
    plan.parent = ::getpid();
    auto pid = start_child(plan);
    if (!pid) return fail(pid.error());

    // Our copies of the child's ends must go, or the report pipe never sees
    // its end and reads of the output pipes never see theirs.
    report_write.reset();
    for (Fd& end : streams.child_ends) end.reset();
    if (const auto child_error = read_start_error(report_read)) {
        int status = 0;
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error_text(*child_error));
    }
    return Child(*pid, std::move(streams.parent_ends[0]), std::move(streams.parent_ends[1]),
                 std::move(streams.parent_ends[2]));
}

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

}  // namespace bc::proc
