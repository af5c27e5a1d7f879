#include "shell/runtime_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>

#include "support/fd.h"
#include "support/line_reader.h"
#include "support/regular_file.h"
#include "support/utf8.h"

namespace bc::shell {

namespace {

// One lock for every log of the process: there is one log, and its writers
// are a few threads whose records are short.
std::mutex& log_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Gives a descriptor of the dropped oldest file, for the caller to close once
// it no longer holds the lock: freeing a full file's cached pages happens at
// its last close and takes longer than the rest of the rotation.
proc::Fd rotate(const std::string& path) {
    // Each step on its own; a missing file just makes its step fail.
    proc::Fd dropped;
    if (auto oldest = open_regular_file(path + ".3", OpenFor::Reading); oldest && *oldest)
        dropped = std::move(**oldest);
    ::unlink((path + ".3").c_str());
    std::rename((path + ".2").c_str(), (path + ".3").c_str());
    std::rename((path + ".1").c_str(), (path + ".2").c_str());
    std::rename(path.c_str(), (path + ".1").c_str());
    return dropped;
}

// The log file as last opened, kept open between appends (under the lock):
// a stream of output is appended in many runs, and opening the file for each
// would cost more than writing the run. It is used only while the name still
// leads to it, so a log rotated, moved or deleted by anyone else is opened
// afresh under its name.
struct OpenLog {
    std::string path;
    proc::Fd fd;
    dev_t device = 0;
    ino_t inode = 0;
    // Why the log could not be opened, as last said on standard error: the
    // lines are dropped as before, but the reason is told once, not for
    // every line.
    std::string told;
};

OpenLog& open_log() {
    static OpenLog log;
    return log;
}

// Says why the lines are dropped, unless that was the last thing said
// (under the lock).
void tell_dropped(OpenLog& log, const std::string& why) {
    if (why == log.told) return;
    log.told = why;
    std::fprintf(stderr, "service log: %s, so its lines are dropped.\n", why.c_str());
    std::fflush(stderr);
}

// Opens the log for appending. A missing logs folder is not an error here:
// its lines are dropped without a word, as the logs folder is made only
// where the service is started.
proc::Fd open_for_append(OpenLog& log, const std::string& path) {
    auto opened = open_regular_file(path, OpenFor::Appending);
    if (opened && *opened) {
        log.told.clear();
        return std::move(**opened);
    }
    if (!opened) tell_dropped(log, opened.error());
    return {};
}

// Appends records through one opening of the file. `text` holds them one
// after the other; `next_end(at)` gives where the record starting at `at`
// ends (past its line feed). The rotation rule is applied before every
// record; since every writer of this process holds the lock, the size before
// each record is the size found at the start plus what was written since, so
// the records between two rotations go out in one write, and records are
// looked at one by one only when the limit is in reach.
template <typename NextEnd>
void write_records(const std::filesystem::path& log, std::string_view text, NextEnd&& next_end) {
    if (text.empty()) return;
    proc::Fd dropped;  // closed after the lock is released
    std::lock_guard lock(log_mutex());
    OpenLog& open = open_log();
    const std::string path = log.string();

    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    std::uint64_t size = exists ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (open.path != path || !exists || st.st_dev != open.device || st.st_ino != open.inode) {
        open.fd.reset();
    }
    std::size_t start = 0;  // of the records not yet written
    for (std::size_t at = 0; at < text.size();) {
        if (exists && size >= kLogRotateBytes) {
            if (open.fd) (void)proc::write_all(open.fd.get(), text.substr(start, at - start));
            start = at;
            open.fd.reset();
            dropped = rotate(path);
            exists = false;
            size = 0;
        }
        if (!open.fd) {
            open.fd = open_for_append(open, path);
            if (!open.fd) return;
            struct stat opened {};
            const bool known = ::fstat(open.fd.get(), &opened) == 0;
            exists = true;
            size = known ? static_cast<std::uint64_t>(opened.st_size) : 0;
            open.path = path;
            open.device = known ? opened.st_dev : 0;
            open.inode = known ? opened.st_ino : 0;
        }
        // Every record is at least its line feed, so none of the rest starts
        // at the limit when the size before the last byte stays below it.
        if (size + (text.size() - at) - 1 < kLogRotateBytes) break;
        const std::size_t end = next_end(at);
        size += end - at;
        at = end;
    }
    (void)proc::write_all(open.fd.get(), text.substr(start));
}

// A record of the file: the line, made UTF-8 whatever the service printed,
// and its line feed.
void add_record(std::string& text, std::string_view line) {
    if (utf8::valid(line)) {
        text += line;
    } else {
        text += utf8::replace_invalid(line);
    }
    text.push_back('\n');
}

}  // namespace

std::filesystem::path logs_dir(const std::filesystem::path& data_dir) {
    return data_dir / "logs";
}

std::filesystem::path runtime_log_path(const std::filesystem::path& data_dir) {
    return logs_dir(data_dir) / "runtime.log";
}

void tell_log_dropped(const std::string& why) {
    std::lock_guard lock(log_mutex());
    tell_dropped(open_log(), why);
}

void append_log_line(const std::filesystem::path& log, std::string_view line) {
    std::string text;
    add_record(text, line);
    write_records(log, text, [&text](std::size_t) { return text.size(); });
}

void append_log_text(const std::filesystem::path& log, std::string_view lines) {
    // A line feed is never part of a longer UTF-8 sequence, so the text is
    // valid exactly when each of its lines is: one check covers them all.
    // Only a text that needs it is made again, line by line.
    std::string repaired;
    if (!utf8::valid(lines) || !lines.ends_with('\n')) {
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t lf = std::min(lines.find('\n', at), lines.size());
            add_record(repaired, lines.substr(at, lf - at));
            at = lf + 1;
        }
        lines = repaired;
    }
    write_records(log, lines, [lines](std::size_t at) { return lines.find('\n', at) + 1; });
}

std::vector<std::string> last_log_lines(const std::filesystem::path& log, std::size_t count) {
    auto opened = open_regular_file(log, OpenFor::Reading);
    if (!opened || !*opened || count == 0) return {};
    proc::Fd fd = std::move(**opened);
    // Only the end of a larger file is read: one left or grown by something
    // else would otherwise be read whole, gigabytes of it. Reading starts one
    // byte early, so that the first line, dropped as the end of one whose
    // start was not read, is empty when a line starts right at the tail.
    struct stat st {};
    bool cut = false;
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogTailBytes) {
        const off_t from = st.st_size - static_cast<off_t>(kLogTailBytes) - 1;
        cut = ::lseek(fd.get(), from, SEEK_SET) == from;
    }
    proc::LineReader reader(std::move(fd));
    std::deque<std::string> kept;
    std::vector<std::string> batch;
    bool more = true;
    while (more) {
        batch.clear();
        more = reader.read_batch(batch);
        for (std::string& line : batch) {
            if (cut) {
                cut = false;
                continue;
            }
            if (!utf8::valid(line))
                return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
            if (kept.size() == count) kept.pop_front();
            kept.push_back(std::move(line));
        }
    }
    return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

}  // namespace bc::shell
