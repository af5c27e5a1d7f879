// Runs a program to its end, collecting both its outputs, with a time limit.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "support/process.h"

namespace bc::proc {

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

    char buffer[16384];
    while (streams[0] || streams[1]) {
        pollfd fds[2];
        int which[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!streams[i]) continue;
            fds[count] = pollfd{streams[i].get(), POLLIN, 0};
            which[count++] = i;
        }
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
        }
        int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            child->kill();
            child->wait();
            return fail(os_error_text(err));
        }
        if (ready == 0) {
            child->kill();
            child->wait();
            return fail(argv[0] + " did not end within " +
                        std::to_string(options.timeout->count()) + " ms, so it was stopped.");
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            int i = which[k];
            ssize_t n = ::read(streams[i].get(), buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                if (options.max_output &&
                    output.out.size() + output.err.size() > *options.max_output) {
                    child->kill();
                    child->wait();
                    return fail(argv[0] + " wrote more than " +
                                std::to_string(*options.max_output) + " bytes, so it was stopped.");
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                streams[i].reset();
            }
        }
    }
    auto status = child->wait();
    if (!status) return fail(status.error());
    output.status = *status;
    return output;
}

}  // namespace bc::proc
