// The service log under a flood, side by side with its baseline in one run:
//
// 1. Appending 200,000 lines of 100 bytes that arrive in 8 KiB reads (about
//    80 lines each): append_log_text (one opening per read, a size check per
//    line) against the plain per-line algorithm (size check, open, one write,
//    close for every line). Both rotate at 5 MiB along the way.
// 2. Reading the last 40 lines of a full 5 MiB log: last_log_lines against a
//    plain std::getline loop with the same UTF-8 check.
//
// Prints the median of several runs of each, taken in turns, and the ratio
// (ours / baseline).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/runtime_log.h"
#include "support/utf8.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 200'000;
constexpr int kLinesPerRead = 80;
constexpr int kRuns = 5;

void rotate(const std::string& path) {
    ::unlink((path + ".3").c_str());
    std::rename((path + ".2").c_str(), (path + ".3").c_str());
    std::rename((path + ".1").c_str(), (path + ".2").c_str());
    std::rename(path.c_str(), (path + ".1").c_str());
}

// The append as a plain reading of the rule: every line on its own.
void baseline_append(const std::string& path, const std::string& line) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) >= bc::shell::kLogRotateBytes) {
        rotate(path);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string record = line + "\n";
    (void)!::write(fd, record.data(), record.size());
    ::close(fd);
}

std::vector<std::string> baseline_last_lines(const fs::path& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::deque<std::string> kept;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!bc::utf8::valid(line)) break;
        if (kept.size() == count) kept.pop_front();
        kept.push_back(std::move(line));
    }
    return {kept.begin(), kept.end()};
}

// The lines of each read, and the read as the reader hands it on: one text.
struct Read {
    std::vector<std::string> lines;
    std::string text;
};

std::vector<Read> make_reads() {
    std::vector<Read> reads;
    Read batch;
    for (int i = 0; i < kLines; ++i) {
        std::string line = "2024-05-01T12:00:00Z info session " + std::to_string(i) + " ";
        line.resize(99, '-');
        batch.text += line + "\n";
        batch.lines.push_back(std::move(line));
        if (batch.lines.size() == kLinesPerRead) reads.push_back(std::move(batch)), batch = {};
    }
    if (!batch.lines.empty()) reads.push_back(std::move(batch));
    return reads;
}

void clear_logs(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
}

template <class F>
double time_ms(F&& run) {
    auto start = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& base) {
    const double a = median(ours);
    const double b = median(base);
    std::printf("%-44s ours %9.2f ms   baseline %9.2f ms   ratio %.3f\n", what, a, b, a / b);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/brindle-log-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const fs::path log = dir / "runtime.log";
    const auto reads = make_reads();

    std::vector<double> ours, base;
    for (int run = 0; run < kRuns; ++run) {
        clear_logs(dir);
        ours.push_back(time_ms([&] {
            for (const auto& read : reads) bc::shell::append_log_text(log, read.text);
        }));
        clear_logs(dir);
        base.push_back(time_ms([&] {
            for (const auto& read : reads) {
                for (const auto& line : read.lines) baseline_append(log.string(), line);
            }
        }));
    }
    report("append 200,000 lines in 8 KiB reads", ours, base);

    // A full log to read back.
    clear_logs(dir);
    for (const auto& read : reads) {
        bc::shell::append_log_text(log, read.text);
        if (fs::file_size(log) >= bc::shell::kLogRotateBytes - 200) break;
    }
    std::size_t sink = 0;
    ours.clear();
    base.clear();
    for (int run = 0; run < kRuns * 4; ++run) {
        ours.push_back(time_ms([&] { sink += bc::shell::last_log_lines(log).size(); }));
        base.push_back(time_ms([&] { sink += baseline_last_lines(log, 40).size(); }));
    }
    report("last 40 lines of a 5 MiB log", ours, base);

    fs::remove_all(dir);
    return sink == 0 ? 1 : 0;
}
