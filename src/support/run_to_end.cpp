// Runs a program to its end, collecting both its outputs, with a time limit.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "support/process.h"

namespace bc::proc {

namespace {

// How often the program's end is looked for where the system has no process
// descriptors to wait on.
constexpr int kExitLookMs = 100;

// A descriptor that becomes readable when the process ends; none on kernels
// before 5.3. The pid is ours and not yet reaped, so it names our child.
Fd exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return Fd();
#endif
}

}  // namespace

Result<Output> run_to_end(const std::vector<std::string>& argv, const RunOptions& options) {
    SpawnOptions spawn_options;
    spawn_options.env = options.env;
    spawn_options.cwd = options.cwd;
    spawn_options.in = Stdio::Null;
    spawn_options.out = Stdio::Pipe;
    spawn_options.err = options.err;
    auto child = spawn(argv, spawn_options);
    if (!child) return fail(child.error());

    Output output;
    Fd streams[2] = {child->take_stdout(), child->take_stderr()};
    std::string* sinks[2] = {&output.out, &output.err};
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    // The end of the program, not of its pipes, ends the run: a process it
    // left behind (a daemon it started, say) may hold the pipes open for ever.
    const Fd exit_fd = exit_descriptor(child->pid());
    bool ended = false;

    char buffer[16384];
    // Reads what one stream has; false when the output limit was passed.
    auto take = [&](int i) {
        ssize_t n = ::read(streams[i].get(), buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
            return !options.max_output ||
                   output.out.size() + output.err.size() <= *options.max_output;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) streams[i].reset();
        return true;
    };
    auto too_much = [&] {
        child->kill();
        child->wait();
        return fail(argv[0] + " wrote more than " + std::to_string(*options.max_output) +
                    " bytes, so it was stopped.");
    };
    while ((streams[0] || streams[1]) && !ended) {
        pollfd fds[3];
        int which[3];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!streams[i]) continue;
            fds[count] = pollfd{streams[i].get(), POLLIN, 0};
            which[count++] = i;
        }
        if (exit_fd) {
            fds[count] = pollfd{exit_fd.get(), POLLIN, 0};
            which[count++] = -1;
        }
        int wait_ms = exit_fd ? -1 : kExitLookMs;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            const int until_deadline =
                static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
            wait_ms = wait_ms < 0 ? until_deadline : std::min(wait_ms, until_deadline);
        }
        int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            child->kill();
            child->wait();
            return fail(os_error_text(err));
        }
        if (ready == 0 && deadline && Clock::now() >= *deadline) {
            child->kill();
            child->wait();
            return fail(argv[0] + " did not end within " +
                        std::to_string(options.timeout->count()) + " ms, so it was stopped.");
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (fds[k].revents == 0 || which[k] < 0) continue;
            if (!take(which[k])) return too_much();
        }
        if (!exit_fd || (fds[count - 1].revents != 0)) {
            auto status = child->try_wait();
            ended = status && *status;
        }
    }
    if (ended) {
        // What the program wrote before it ended is in the pipes; whatever
        // is left behind may go on writing, so only what is there now is read.
        for (int i = 0; i < 2; ++i) {
            if (!streams[i]) continue;
            const int flags = ::fcntl(streams[i].get(), F_GETFL);
            if (flags < 0 || ::fcntl(streams[i].get(), F_SETFL, flags | O_NONBLOCK) != 0) continue;
            // Until a read brings nothing: the stream's end, or nothing more now.
            for (std::size_t had = ~std::size_t{0}; streams[i] && sinks[i]->size() != had;) {
                had = sinks[i]->size();
                if (!take(i)) return too_much();
            }
        }
    }
    auto status = child->wait();
    if (!status) return fail(status.error());
    output.status = *status;
    return output;
}

}  // namespace bc::proc
