#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/process.h"

namespace bc::proc {

LineReader::LineReader(Fd fd, std::size_t buffer_size, std::size_t max_line)
    : m_fd(std::move(fd)),
      m_buffer(std::max<std::size_t>(buffer_size, 1)),
      m_max_line(std::max<std::size_t>(max_line, 1)) {}

void LineReader::take(const char* begin, const char* end) {
    if (begin == end) return;
    const std::size_t length = static_cast<std::size_t>(end - begin);
    const std::size_t room = m_max_line - std::min(m_max_line, m_partial.size());
    const std::size_t kept = std::min(room, length);
    m_partial.append(begin, kept);
    if (kept < length) {
        m_cut += length - kept;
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

bool LineReader::read_batch(std::vector<std::string>& lines) {
    if (m_done) return false;
    const std::size_t before = lines.size();
    for (;;) {
        ssize_t n = ::read(m_fd.get(), m_buffer.data(), m_buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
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
            if (!m_partial.empty() || m_cut > 0) lines.push_back(finish_line(false));
            return false;
        }
        const char* data = m_buffer.data();
        const char* end = data + n;
        while (const char* lf = static_cast<const char*>(std::memchr(data, '\n', end - data))) {
            take(data, lf);
            lines.push_back(finish_line(true));
            data = lf + 1;
        }
        take(data, end);
        if (lines.size() > before) return true;
    }
}

}  // namespace bc::proc
