#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/process.h"

namespace bc::proc {

LineReader::LineReader(Fd fd, std::size_t buffer_size)
    : m_fd(std::move(fd)), m_buffer(std::max<std::size_t>(buffer_size, 1)) {}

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
            m_fd.reset();
            return false;
        }
        if (n == 0) {
            m_done = true;
            m_fd.reset();
            if (!m_partial.empty()) lines.push_back(std::exchange(m_partial, std::string()));
            return false;
        }
        const char* data = m_buffer.data();
        const char* end = data + n;
        while (const char* lf = static_cast<const char*>(std::memchr(data, '\n', end - data))) {
            std::string line = std::exchange(m_partial, std::string());
            line.append(data, lf);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            data = lf + 1;
        }
        m_partial.append(data, end);
        if (lines.size() > before) return true;
    }
}

}  // namespace bc::proc
