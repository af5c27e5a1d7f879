/*
 * Splits a pipe's bytes into lines of bounded length. read_batch and read_text both drive the
 * template read_lines, which reads into the fixed buffer and passes whole lines on straight from
 * it. A line that spans reads is gathered in m_partial through take(), which keeps at most
 * m_max_line bytes and counts the rest in m_cut; finish_line() then strips the carriage return and
 * adds the cut marker. After end_after_exit(), wait_readable() polls the pipe and the pidfd
 * together and, once the process has ended, sets the deadline m_end_by. m_done makes every call
 * after the end return false at once.
 */
#include "support/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bc::proc {

// Sizes of zero are raised to 1: a read of zero bytes returns 0, which read_lines takes as the end
// of the stream, and a cap of zero would cut every line.
LineReader::LineReader(Fd fd, std::size_t buffer_size, std::size_t max_line)
    : m_fd(std::move(fd)),
      m_buffer(std::max<std::size_t>(buffer_size, 1)),
      m_max_line(std::max<std::size_t>(max_line, 1)) {}

void LineReader::take(const char* begin, const char* end) {
    if (begin == end) return;
    const std::size_t length = static_cast<std::size_t>(end - begin);
    // The room left under the cap; the min keeps it from wrapping below zero. Example: max_line
    // 10, 8 bytes kept, 5 bytes offered: room 2, kept 2, and m_cut grows by 3.
    const std::size_t room = m_max_line - std::min(m_max_line, m_partial.size());
    const std::size_t kept = std::min(room, length);
    m_partial.append(begin, kept);
    if (kept < length) {
        m_cut += length - kept;
        // Only the last dropped byte matters here: when it is the carriage return before the line
        // feed, finish_line must not count it as cut.
        m_cut_ends_in_cr = end[-1] == '\r';
    }
}

std::string LineReader::finish_line(bool at_line_feed) {
    std::string line = std::exchange(m_partial, std::string());
    std::uint64_t cut = std::exchange(m_cut, 0);
    // The carriage return before the line feed is not part of the line,
    // whether it was kept or dropped.
    if (std::exchange(m_cut_ends_in_cr, false) && at_line_feed && cut > 0) {
        --cut;
    } else if (at_line_feed && cut == 0 && !line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (cut > 0) line += " [... " + std::to_string(cut) + " more bytes cut]";
    return line;
}

void LineReader::end_after_exit(Fd process, std::chrono::milliseconds grace) {
    m_process = std::move(process);
    m_grace = grace;
}

bool LineReader::wait_readable() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        // Past the grace the stream ends even while something still writes.
        if (m_end_by && Clock::now() >= *m_end_by) return false;
        // With no deadline poll waits without a timeout; with one, the milliseconds left are
        // rounded up so poll does not wake just before the deadline and loop.
        int timeout = -1;
        if (m_end_by) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*m_end_by - Clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        // Once the deadline is set the pidfd entry gets -1, which poll skips, as an ended
        // process's pidfd stays readable and would wake poll at once on every pass.
        pollfd fds[2] = {{m_fd.get(), POLLIN, 0}, {m_end_by ? -1 : m_process.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;  // the read tells what is wrong
        if (fds[0].revents != 0) return true;
        if (fds[1].revents != 0) {
            m_end_by = Clock::now() + m_grace;
            continue;
        }
        // Nothing ready within the timeout: the grace has passed with nothing more to read.
        if (ready == 0) return false;
    }
}

template <typename Emit, typename EmitRun>
bool LineReader::read_lines(Emit&& emit, EmitRun&& emit_run) {
    if (m_done) return false;
    bool any = false;
    for (;;) {
        // Only with a watched process does the reader poll first; otherwise read() blocks on its
        // own.
        if (m_process && !wait_readable()) {
            m_done = true;
            m_fd.reset();
            m_process.reset();
            if (!m_partial.empty() || m_cut > 0) emit(std::string_view(finish_line(false)));
            return false;
        }
        ssize_t n = ::read(m_fd.get(), m_buffer.data(), m_buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // A failed read drops the partial line instead of emitting it, and failed() reports it
            // from now on.
            m_failed = true;
            m_done = true;
            m_partial.clear();
            m_cut = 0;
            m_fd.reset();
            return false;
        }
        if (n == 0) {
            m_done = true;
            m_fd.reset();
            if (!m_partial.empty() || m_cut > 0) emit(std::string_view(finish_line(false)));
            return false;
        }
        const char* data = m_buffer.data();
        const char* end = data + n;
        // Each line feed in the bytes read ends one line; the bytes after the last one go to
        // take() once the loop is done.
        while (const char* lf = static_cast<const char*>(std::memchr(data, '\n', end - data))) {
            const auto length = static_cast<std::size_t>(lf - data);
            if (m_partial.empty() && m_cut == 0) {
                if constexpr (!std::is_same_v<std::decay_t<EmitRun>, std::nullptr_t>) {
                    // Every line from here to the last line feed lies within this
                    // read, so none is longer than the buffer: with no carriage
                    // return among them, they are passed on as they are, at once.
                    const char* last = static_cast<const char*>(::memrchr(lf, '\n', end - lf)) + 1;
                    // A run is taken only when no line can exceed the cap and no carriage return
                    // needs stripping, so emit_run gets the bytes unchanged, line feeds included.
                    // Example: "a\nbb\nc" gives the run "a\nbb\n" and leaves "c" for take().
                    if (m_buffer.size() <= m_max_line && !std::memchr(data, '\r', last - data)) {
                        emit_run(std::string_view(data, last - data));
                        any = true;
                        data = last;
                        // The run covered every line feed of this read, so the search ends here.
                        break;
                    }
                }
            }
            if (m_partial.empty() && m_cut == 0 && length <= m_max_line) {
                // A whole line within the buffer: passed on from where it is.
                std::string_view line(data, length);
                if (line.ends_with('\r')) line.remove_suffix(1);
                emit(line);
            } else {
                take(data, lf);
                emit(std::string_view(finish_line(true)));
            }
            any = true;
            data = lf + 1;
        }
        take(data, end);
        // A read with no line feed only grows the partial line; the loop reads again, so a call
        // never returns true with nothing emitted.
        if (any) return true;
    }
}

bool LineReader::read_batch(std::vector<std::string>& lines) {
    // nullptr as emit_run turns the run path off at compile time, so each line is copied into its
    // own string.
    return read_lines([&lines](std::string_view line) { lines.emplace_back(line); }, nullptr);
}

bool LineReader::read_text(std::string& text) {
    return read_lines(
        [&text](std::string_view line) {
            text.append(line);
            text.push_back('\n');
        },
        [&text](std::string_view lines) { text.append(lines); });
}

}  // namespace bc::proc
