#pragma once
// A bounded line reader for pipes and files.
//
// Threads: a LineReader belongs to one reader thread at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fd.h"

namespace bc::proc {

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

}  // namespace bc::proc
