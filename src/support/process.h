#pragma once
// Child processes and their exit statuses.
//
// A child is started from an argument list, never through a shell, with this
// process's environment plus the given additions, its own working folder when
// one is given, and each standard stream inherited, tied to the null device or
// piped back to us. Only its three standard streams cross into it: every other
// descriptor is closed when its program starts. The system kills the child
// with SIGKILL when this process ends, however it ends (SIGKILL included), so
// a child never outlives the application by accident. To make that hold even
// though threads come and go, every child is started from one long-lived thread.
//
// Threads: every free function may be called from any thread. A Child belongs
// to one owner at a time; its methods must not run on two threads at once.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fd.h"
#include "support/result.h"

namespace bc::proc {

// How a child ended: an exit code, or a signal that killed it.
class ExitStatus {
  public:
    static ExitStatus exited(std::int32_t code) { return ExitStatus(false, code); }
    static ExitStatus signaled(int signal) { return ExitStatus(true, signal); }
    // From the status word that waitpid() gives.
    static ExitStatus from_wait_status(int status);

    bool success() const { return !m_signaled && m_value == 0; }
    std::optional<std::int32_t> code() const;
    std::optional<int> signal() const;

    // "exit code: 1"; a code with its top bit set is written as the unsigned
    // 32-bit value in hexadecimal ("exit code: 0xc0000005"), which only
    // happens for codes that come from Windows. A killed child gives
    // "signal: 9 (SIGKILL)".
    std::string text() const;

    bool operator==(const ExitStatus&) const = default;

  private:
    ExitStatus(bool signaled, std::int32_t value) : m_signaled(signaled), m_value(value) {}
    bool m_signaled = false;
    std::int32_t m_value = 0;
};

// What a standard stream of the child is tied to.
enum class Stdio { Inherit, Null, Pipe };

// Variables added to the child's environment, replacing those of the same name.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
    EnvVars env;
    std::optional<std::filesystem::path> cwd;  // none: our own working folder
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
};

// A started child. Dropping it closes our ends of its pipes and leaves the
// process running (it is reaped in the background when it ends).
class Child {
  public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }
    // Our ends of the pipes; -1 when the stream is not piped or was handed on.
    int stdin_fd() const { return m_stdin.get(); }
    int stdout_fd() const { return m_stdout.get(); }
    int stderr_fd() const { return m_stderr.get(); }
    // Hands a pipe end on (to a reader thread, say); the Child forgets it.
    Fd take_stdin() { return std::move(m_stdin); }
    Fd take_stdout() { return std::move(m_stdout); }
    Fd take_stderr() { return std::move(m_stderr); }
    // Closing standard input is how a service is asked to stop.
    void close_stdin() { m_stdin.reset(); }

    // Without waiting: the status once the child has ended, nothing while it
    // runs, an error when the system cannot tell.
    Result<std::optional<ExitStatus>> try_wait();
    // Closes standard input first (so a child that reads it can finish), then
    // waits for the end.
    Result<ExitStatus> wait();
    // SIGKILL. Succeeds at once when the child has already been reaped.
    Result<> kill();

  private:
    friend Result<Child> spawn(const std::vector<std::string>&, const SpawnOptions&);
    Child(pid_t pid, Fd in, Fd out, Fd err);
    void forget();

    pid_t m_pid = -1;
    Fd m_stdin;
    Fd m_stdout;
    Fd m_stderr;
    std::optional<ExitStatus> m_status;
};

// Starts argv[0] with the rest as its arguments. A program name without a
// slash is looked up in the search path the child gets (the PATH of `env` when
// it sets one, else ours; "/bin:/usr/bin" when PATH is unset). The error is
// the system's text for what went wrong ("No such file or directory"), meant
// to follow the program's name.
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// The running executable's path with links resolved; none when the system
// cannot tell.
std::optional<std::filesystem::path> current_exe();

}  // namespace bc::proc
