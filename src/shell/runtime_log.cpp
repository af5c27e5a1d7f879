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

void write_all(int fd, const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Appends a run of lines through one opening of the file. The rotation rule
// is applied before every line; since every writer of this process holds the
// lock, the size before each line is the size found at the start plus what
// was written since, so the lines between two rotations go out in one write.
void append_records(const std::filesystem::path& log, std::span<const std::string> lines) {
    if (lines.empty()) return;
    const std::string path = log.string();
    std::string pending;
    std::lock_guard lock(log_mutex());

    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    std::uint64_t size = exists ? static_cast<std::uint64_t>(st.st_size) : 0;
    proc::Fd fd;
    for (const std::string& line : lines) {
        if (exists && size >= kLogRotateBytes) {
            if (fd) write_all(fd.get(), pending);
            pending.clear();
            fd.reset();
            rotate(path);
            exists = false;
            size = 0;
        }
        if (!fd) {
            fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
            if (!fd) return;
            struct stat opened {};
            exists = true;
            size = ::fstat(fd.get(), &opened) == 0 ? static_cast<std::uint64_t>(opened.st_size) : 0;
        }
        // The file stays UTF-8 whatever the service printed.
        const std::size_t before = pending.size();
        if (utf8::valid(line)) {
            pending += line;
        } else {
            pending += utf8::replace_invalid(line);
        }
        pending.push_back('\n');
        size += pending.size() - before;
    }
    write_all(fd.get(), pending);
}

}  // namespace

std::filesystem::path logs_dir(const std::filesystem::path& data_dir) {
    return data_dir / "logs";
}

std::filesystem::path runtime_log_path(const std::filesystem::path& data_dir) {
    return logs_dir(data_dir) / "runtime.log";
}

void append_log_line(const std::filesystem::path& log, std::string_view line) {
    const std::string one(line);
    append_records(log, std::span<const std::string>(&one, 1));
}

void append_log_lines(const std::filesystem::path& log, std::span<const std::string> lines) {
    append_records(log, lines);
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
