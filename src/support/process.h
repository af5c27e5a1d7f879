#pragma once
// Child processes, their pipes and exit statuses, line reading from a pipe,
// search-path lists and the loopback port probe.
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace bc::proc {

// The system's text for an errno value.
std::string os_error_text(int err);

// An owned file descriptor, closed when dropped.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int m_fd = -1;
};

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

struct RunOptions {
    EnvVars env;
    std::optional<std::filesystem::path> cwd;
    Stdio err = Stdio::Pipe;  // Pipe: captured into Output::err
    // None: wait as long as the program runs. When it passes, the child is
    // killed and the run fails.
    std::optional<std::chrono::milliseconds> timeout;
    // None: keep all it writes. When both streams together pass it, the child
    // is killed and the run fails.
    std::optional<std::size_t> max_output;
};

struct Output {
    ExitStatus status = ExitStatus::exited(0);
    std::string out;
    std::string err;
};

// Runs a program to its end with standard input from the null device and its
// output captured (both streams are drained together, so neither can fill up
// and stall the child).
Result<Output> run_to_end(const std::vector<std::string>& argv, const RunOptions& options = {});

// Reads a pipe line by line. A line ends at a line feed; the line feed, and a
// carriage return right before it, are removed; a last line without a line
// feed counts. Lines are the bytes as they came (no encoding is checked).
//
// A line longer than `max_line` bytes is cut: its first `max_line` bytes are
// kept, the rest up to its line feed is read and dropped, and the line ends
// with the marker " [... N more bytes cut]". Memory stays bounded whatever the
// writer sends, and the next line starts afresh.
class LineReader {
  public:
    static constexpr std::size_t kBufferSize = 8192;
    static constexpr std::size_t kMaxLineBytes = 1 << 20;
    explicit LineReader(Fd fd, std::size_t buffer_size = kBufferSize,
                        std::size_t max_line = kMaxLineBytes);

    // Blocks until at least one line is whole or the stream ends, then appends
    // every whole line read so far to `lines`, so a burst of output arrives as
    // one batch. Gives false once the stream has ended (the last unterminated
    // line, if any, was appended on that call) or a read failed (a partial
    // line is then dropped); later calls give false at once.
    bool read_batch(std::vector<std::string>& lines);
    // The same, with the lines appended to one text, each followed by a line
    // feed: no allocation per line, for streams that are passed on whole.
    bool read_text(std::string& text);
    bool failed() const { return m_failed; }
    // Once the process behind `process` (a pidfd) has ended, the stream is
    // read on for at most `grace` and then counts as ended, the line being
    // read as its last: what a process that inherited the pipe writes after
    // that is not the ended one's, and waiting for it would hold this reader
    // for as long as that other process lives.
    void end_after_exit(Fd process, std::chrono::milliseconds grace);

  private:
    // read_batch and read_text: `emit` is called with every line made whole;
    // `emit_run` (unless nullptr) with runs of lines that need nothing done,
    // each line followed by its line feed.
    template <typename Emit, typename EmitRun>
    bool read_lines(Emit&& emit, EmitRun&& emit_run);
    // Adds bytes of the line being read, keeping at most max_line of them.
    void take(const char* begin, const char* end);
    // The line being read, whole: the carriage return before its line feed
    // removed, the marker added.
    std::string finish_line(bool at_line_feed);
    // With end_after_exit: false once the grace after the process's end has
    // passed with nothing more to read.
    bool wait_readable();

    Fd m_fd;
    std::vector<char> m_buffer;
    std::size_t m_max_line;
    std::string m_partial;
    std::uint64_t m_cut = 0;  // bytes of the line being read that were dropped
    bool m_cut_ends_in_cr = false;
    bool m_done = false;
    bool m_failed = false;
    Fd m_process;
    std::chrono::milliseconds m_grace{0};
    std::optional<std::chrono::steady_clock::time_point> m_end_by;
};

// Search-path lists. Unix: folders joined by ':'; an empty text is one empty
// folder (the current folder, as POSIX reads it); joining fails for a folder
// that holds ':'. Windows: folders joined by ';', where a stretch in double
// quotes may hold ';' (the quotes are removed); an empty text is no folder;
// joining quotes a folder that holds ';' and fails for one that holds '"'.
enum class PathListStyle { Unix, Windows };
#ifdef _WIN32
inline constexpr PathListStyle kNativePathListStyle = PathListStyle::Windows;
#else
inline constexpr PathListStyle kNativePathListStyle = PathListStyle::Unix;
#endif

std::vector<std::string> split_search_path(std::string_view list,
                                           PathListStyle style = kNativePathListStyle);
Result<std::string> join_search_path(const std::vector<std::string>& folders,
                                     PathListStyle style = kNativePathListStyle);

// True when a TCP listener can bind 127.0.0.1 at `port` right now (it is
// closed again at once). Port 0 is never free: it names no port to serve on.
bool port_free(std::uint16_t port);
// A port the system hands out for 127.0.0.1, free at the moment of asking.
Result<std::uint16_t> free_port();

// The running executable's path with links resolved; none when the system
// cannot tell.
std::optional<std::filesystem::path> current_exe();

}  // namespace bc::proc
