// Runs a program to its end, collecting both its outputs, with a time limit.
#include "support/run_to_end.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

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

using Clock = std::chrono::steady_clock;

// One program run to its end: its two output streams read into the output
// until it ends, within the time and output limits.
class Run {
  public:
    Run(const std::string& program, const RunOptions& options, Child child)
        : m_program(program),
          m_options(options),
          m_child(std::move(child)),
          m_streams{m_child.take_stdout(), m_child.take_stderr()},
          m_exit_fd(exit_descriptor(m_child.pid())) {
        if (options.timeout) m_deadline = Clock::now() + *options.timeout;
    }

    Result<Output> to_end() {
        auto ended = read_until_end();
        if (!ended) return fail(ended.error());
        // What the program wrote before it ended is in the pipes; whatever
        // is left behind may go on writing, so only what is there now is read.
        if (*ended && !take_what_is_left()) return too_much();
        auto status = m_child.wait();
        if (!status) return fail(status.error());
        m_output.status = *status;
        return std::move(m_output);
    }

  private:
    // Reads both streams until the program ends (true) or closes them both
    // (false). The end of the program, not of its pipes, ends the run: a
    // process it left behind (a daemon it started, say) may hold the pipes
    // open for ever.
    Result<bool> read_until_end() {
        while (m_streams[0] || m_streams[1]) {
            pollfd fds[3];
            int which[3];  // the stream of each entry; -1 for the exit descriptor
            nfds_t count = 0;
            for (int i = 0; i < 2; ++i) {
                if (!m_streams[i]) continue;
                fds[count] = pollfd{m_streams[i].get(), POLLIN, 0};
                which[count++] = i;
            }
            if (m_exit_fd) {
                fds[count] = pollfd{m_exit_fd.get(), POLLIN, 0};
                which[count++] = -1;
            }
            const int ready = ::poll(fds, count, poll_wait_ms());
            if (ready < 0) {
                if (errno == EINTR) continue;
                return stop(os_error_text(errno));
            }
            if (ready == 0 && m_deadline && Clock::now() >= *m_deadline) {
                return stop(m_program + " did not end within " +
                            std::to_string(m_options.timeout->count()) + " ms, so it was stopped.");
            }
            for (nfds_t k = 0; k < count; ++k) {
                if (fds[k].revents == 0 || which[k] < 0) continue;
                if (!take(which[k])) return too_much();
            }
            if (!m_exit_fd || fds[count - 1].revents != 0) {
                auto status = m_child.try_wait();
                if (status && *status) return true;
            }
        }
        return false;
    }

    // Until the exit descriptor wakes the poll, or the next look for the end
    // where there is none; never past the deadline.
    int poll_wait_ms() const {
        const int wait_ms = m_exit_fd ? -1 : kExitLookMs;
        if (!m_deadline) return wait_ms;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*m_deadline - Clock::now());
        const int until_deadline =
            static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
        return wait_ms < 0 ? until_deadline : std::min(wait_ms, until_deadline);
    }

    // Reads what one stream has; false when the output limit was passed.
    bool take(int i) {
        ssize_t n = ::read(m_streams[i].get(), m_buffer, sizeof m_buffer);
        if (n > 0) {
            sink(i).append(m_buffer, static_cast<std::size_t>(n));
            return !m_options.max_output ||
                   m_output.out.size() + m_output.err.size() <= *m_options.max_output;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) m_streams[i].reset();
        return true;
    }

    // What the streams hold now, without waiting for more; false when the
    // output limit was passed.
    bool take_what_is_left() {
        for (int i = 0; i < 2; ++i) {
            if (!m_streams[i]) continue;
            const int flags = ::fcntl(m_streams[i].get(), F_GETFL);
            if (flags < 0 || ::fcntl(m_streams[i].get(), F_SETFL, flags | O_NONBLOCK) != 0)
                continue;
            // Until a read brings nothing: the stream's end, or nothing more now.
            for (std::size_t had = ~std::size_t{0}; m_streams[i] && sink(i).size() != had;) {
                had = sink(i).size();
                if (!take(i)) return false;
            }
        }
        return true;
    }

    std::string& sink(int i) { return i == 0 ? m_output.out : m_output.err; }

    // Kills the program and fails the run with `why`.
    tl::unexpected<std::string> stop(std::string why) {
        m_child.kill();
        m_child.wait();
        return fail(std::move(why));
    }

    tl::unexpected<std::string> too_much() {
        return stop(m_program + " wrote more than " + std::to_string(*m_options.max_output) +
                    " bytes, so it was stopped.");
    }

    const std::string& m_program;
    const RunOptions& m_options;
    Child m_child;
    Fd m_streams[2];  // standard output, standard error
    const Fd m_exit_fd;
    std::optional<Clock::time_point> m_deadline;
    Output m_output;
    char m_buffer[16384];
};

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
    return Run(argv[0], options, std::move(*child)).to_end();
}

}  // namespace bc::proc
