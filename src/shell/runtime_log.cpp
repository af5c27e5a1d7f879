#include "shell/runtime_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>

#include "support/process.h"
#include "support/utf8.h"

namespace bc::shell {

namespace {

// One lock for every log of the process: there is one log, and its writers
// are a few threads whose records are short.
std::mutex& log_mutex() {
    static std::mutex mutex;
    return mutex;
}

void rotate(const std::string& path) {
    // Each step on its own; a missing file just makes its step fail.
    ::unlink((path + ".3").c_str());
    std::rename((path + ".2").c_str(), (path + ".3").c_str());
    std::rename((path + ".1").c_str(), (path + ".2").c_str());
    std::rename(path.c_str(), (path + ".1").c_str());
}

// Appends records to one log, keeping its descriptor between records while
// the file under the name is still the one it opened.
class Appender {
  public:
    explicit Appender(const std::filesystem::path& log) : m_path(log.string()) {}

    void append(std::string_view line) {
        m_record.assign(line);
        m_record.push_back('\n');
        std::lock_guard lock(log_mutex());
        struct stat st {};
        bool exists = ::stat(m_path.c_str(), &st) == 0;
        if (exists && static_cast<std::uint64_t>(st.st_size) >= kLogRotateBytes) {
            m_fd.reset();
            rotate(m_path);
            exists = false;
        }
        if (m_fd && (!exists || st.st_dev != m_dev || st.st_ino != m_ino)) m_fd.reset();
        if (!m_fd) {
            m_fd.reset(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
            if (!m_fd) return;
            struct stat opened {};
            if (::fstat(m_fd.get(), &opened) == 0) {
                m_dev = opened.st_dev;
                m_ino = opened.st_ino;
            }
        }
        const char* data = m_record.data();
        std::size_t left = m_record.size();
        while (left > 0) {
            ssize_t n = ::write(m_fd.get(), data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }

  private:
    std::string m_path;
    std::string m_record;
    proc::Fd m_fd;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

}  // namespace

std::filesystem::path logs_dir(const std::filesystem::path& data_dir) {
    return data_dir / "logs";
}

std::filesystem::path runtime_log_path(const std::filesystem::path& data_dir) {
    return logs_dir(data_dir) / "runtime.log";
}

void append_log_line(const std::filesystem::path& log, std::string_view line) {
    Appender(log).append(line);
}

void append_log_lines(const std::filesystem::path& log, std::span<const std::string> lines) {
    Appender appender(log);
    for (const std::string& line : lines) appender.append(line);
}

std::vector<std::string> last_log_lines(const std::filesystem::path& log, std::size_t count) {
    proc::Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || count == 0) return {};
    proc::LineReader reader(std::move(fd));
    std::deque<std::string> kept;
    std::vector<std::string> batch;
    bool more = true;
    while (more) {
        batch.clear();
        more = reader.read_batch(batch);
        for (std::string& line : batch) {
            if (!utf8::valid(line))
                return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
            if (kept.size() == count) kept.pop_front();
            kept.push_back(std::move(line));
        }
    }
    return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

}  // namespace bc::shell
