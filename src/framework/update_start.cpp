#include "framework/update_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "framework/stop_signals.h"
#include "support/fd.h"

extern char** environ;

namespace bc::fw {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// How long a killed program may take to be gone before the watcher goes on regardless.
constexpr std::chrono::milliseconds kKillWait{10'000};
// Without a process descriptor, how often the watcher looks whether the process is there.
constexpr std::chrono::milliseconds kLookInterval{200};

std::optional<long long> number(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// True once the new program has written to the FIFO.
bool reported(int reader) {
    char byte = 0;
    return ::read(reader, &byte, 1) == 1;
}

bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits until the process has ended (a process descriptor turns readable) or `limit` passes.
// Gives true when it has ended.
bool wait_for_end(int process, pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        if (process < 0 && process_gone(pid)) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        if (process >= 0) {
            pollfd watch{process, POLLIN, 0};
            const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        } else {
            ::usleep(static_cast<useconds_t>(
                std::chrono::microseconds(std::min(left, kLookInterval)).count()));
        }
    }
}

[[noreturn]] void start_program(const GuardRequest& request) {
    std::vector<char*> argv;
    std::vector<std::string> args = request.args;
    if (args.empty()) args.push_back(request.program.string());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(request.program.c_str(), argv.data());
    std::fprintf(stderr, "update guard: %s could not be started: %s\n", request.program.c_str(),
                 proc::os_error_text(errno).c_str());
    std::_Exit(1);
}

// The new program did not report its start: the transaction decides. When it put the old folder
// back, the old program starts again; a start stopped on request is no failure, and nothing
// starts again.
int undo_update(const GuardRequest& request) {
    if (!UpdateTransaction(request.installed).start_ended_unreported(request.version)) return 0;
    start_program(request);
}

}  // namespace

std::vector<std::string> guard_command(const fs::path& watcher, const GuardRequest& request) {
    std::vector<std::string> command = {watcher.string(),
                                        std::string(kUpdateGuardSwitch),
                                        std::to_string(request.pid),
                                        request.installed.string(),
                                        request.kept.string(),
                                        request.program.string(),
                                        request.version,
                                        std::to_string(request.limit.count()),
                                        "--"};
    command.insert(command.end(), request.args.begin(), request.args.end());
    return command;
}

std::optional<GuardRequest> read_guard_command(const std::vector<std::string>& argv) {
    if (argv.size() < 9 || argv[1] != kUpdateGuardSwitch || argv[8] != "--") return std::nullopt;
    const auto pid = number(argv[2]);
    const auto limit = number(argv[7]);
    if (!pid || *pid <= 0 || !limit || *limit < 0) return std::nullopt;
    GuardRequest request;
    request.pid = static_cast<pid_t>(*pid);
    request.installed = argv[3];
    request.kept = argv[4];
    request.program = argv[5];
    request.version = argv[6];
    request.limit = std::chrono::milliseconds(*limit);
    request.args.assign(argv.begin() + 9, argv.end());
    if (request.installed.empty() || request.kept.empty() || request.program.empty())
        return std::nullopt;
    return request;
}

Result<> start_update_guard(const fs::path& watcher, const GuardRequest& request, int reader,
                            int writer) {
    std::vector<std::string> command = guard_command(watcher, request);
    std::vector<char*> argv;
    for (auto& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Copies above the handed numbers, so that placing one end never overwrites the other;
    // they close at the exec, the placed ones stay open.
    const proc::Fd reader_copy(::fcntl(reader, F_DUPFD_CLOEXEC, kGuardWriterFd + 1));
    const proc::Fd writer_copy(::fcntl(writer, F_DUPFD_CLOEXEC, kGuardWriterFd + 1));
    if (reader_copy.get() < 0 || writer_copy.get() < 0)
        return fail(watcher.string() + ": " + proc::os_error_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, reader_copy.get(), kGuardReaderFd);
    posix_spawn_file_actions_adddup2(&actions, writer_copy.get(), kGuardWriterFd);
    // The watcher starts with no signal blocked and none ignored that it needs to hear, in a
    // session of its own, so that nothing aimed at this process or its group reaches it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    reset_signals_for_child(attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, watcher.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return fail(watcher.string() + ": " + proc::os_error_text(error));
    return {};
}

namespace {

// Takes the FIFO end handed over at `fd`; it closes when the watcher starts the old program.
// Its name may be gone by now: a watcher that a busy machine started late can find the new
// program reported, ended and the old folder removed.
proc::Fd take_handed_end(int fd) {
    struct stat handed {};
    if (::fstat(fd, &handed) != 0 || !S_ISFIFO(handed.st_mode)) return proc::Fd();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return proc::Fd(fd);
}

}  // namespace

int run_update_guard(const std::vector<std::string>& argv) {
    const auto request = read_guard_command(argv);
    if (!request) {
        std::fprintf(stderr, "update guard: the arguments are not a watcher's\n");
        return 2;
    }
    // The descriptor names this very process even if its number is reused later.
    const proc::Fd process(static_cast<int>(::syscall(SYS_pidfd_open, request->pid, 0)));
    bool ended = process.get() < 0 && errno == ESRCH;

    const fs::path signal = request->kept / kStartedSignal;
    const proc::Fd reader = take_handed_end(kGuardReaderFd);
    // A writer of our own keeps the FIFO from reporting a hang-up before anyone wrote.
    const proc::Fd writer = take_handed_end(kGuardWriterFd);
    if (reader.get() < 0 || writer.get() < 0) {
        std::fprintf(stderr, "update guard: the ends of %s were not handed over\n", signal.c_str());
        return 1;
    }

    const auto deadline = SteadyClock::now() + request->limit;
    while (!ended) {
        if (reported(reader.get())) return 0;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        pollfd watch[2] = {{reader.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
        const auto wait = process.get() >= 0 ? left : std::min(left, kLookInterval);
        const int ready = ::poll(watch, process.get() >= 0 ? 2 : 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) break;
        ended = process.get() >= 0 ? (watch[1].revents & POLLIN) != 0 : process_gone(request->pid);
    }
    if (!ended) {
        std::fprintf(stderr, "update guard: Brindlecove %s did not finish starting in %lld ms\n",
                     request->version.c_str(), static_cast<long long>(request->limit.count()));
        if (process.get() >= 0)
            ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
        else
            ::kill(request->pid, SIGKILL);
        (void)wait_for_end(process.get(), request->pid, kKillWait);
        // It reported just before it was killed: the new program stands, and starts again.
        if (reported(reader.get())) start_program(*request);
    } else if (reported(reader.get())) {
        return 0;  // it started, then ended on its own
    }
    return undo_update(*request);
}

void finish_update_start(const fs::path& installed, std::string_view product_name) {
    const auto beside =
        updater_entries(installed.parent_path(), "." + std::string(product_name) + "-");
    for (const auto& entry : beside) {
        // Only a FIFO that a watcher holds open takes the word; opening never waits.
        const fs::path signal = entry / kStartedSignal;
        const proc::Fd fifo(
            ::open(signal.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        struct stat info {};
        if (fifo.get() >= 0 && ::fstat(fifo.get(), &info) == 0 && S_ISFIFO(info.st_mode)) {
            (void)!::write(fifo.get(), "1", 1);
        }
    }
    UpdateTransaction(installed).tidy(beside);
}

namespace {
bool& guard_answered() {
    static bool answered = false;
    return answered;
}
}  // namespace

void answer_update_guard() {
    guard_answered() = true;
}

fs::path update_guard_program() {
    // The running program's own image, wherever its file has moved since.
    return guard_answered() ? fs::path("/proc/self/exe") : fs::path();
}

bool take_self_check_request() {
    const char* asked = std::getenv(kSelfCheckVariable);
    if (!asked) return false;
    ::unsetenv(kSelfCheckVariable);
    return true;
}

}  // namespace bc::fw
