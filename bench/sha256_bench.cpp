// file_sha256_hex against coreutils' sha256sum on the same 66 MB file (the
// size of the Git for Windows installer), in one run: the median of several
// timed runs of each, taken in turns so both see the same page cache.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "setup/file_sha256.h"
#include "support/run_to_end.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The byte count is not a multiple of the 512 KiB blocks below, so the last write is short.
constexpr std::size_t kFileSize = 66763664;
constexpr int kRuns = 7;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    // The pid in the name keeps runs started at the same time from sharing one file.
    fs::path file =
        fs::temp_directory_path() / ("brindle-sha256-bench-" + std::to_string(::getpid()));
    {
        // A fixed seed gives the same bytes on every run; 1 << 16 words of 8 bytes make 512 KiB
        // per block.
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(1 << 16);
        std::ofstream out(file, std::ios::binary);
        std::size_t left = kFileSize;
        while (left > 0) {
            for (auto& word : block) word = random();
            // Only the last block is cut: 127 full blocks make 66,584,576 bytes, leaving 179,088
            // for the final write.
            std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
    }

    std::vector<double> ours, baseline;
    std::string our_digest, their_digest;
    for (int run = 0; run < kRuns + 1; ++run) {  // the first round only warms the cache
        auto start = Clock::now();
        auto digest = bc::setup::file_sha256_hex(file);
        double ours_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!digest) {
            std::fprintf(stderr, "file_sha256_hex failed: %s\n", digest.error().c_str());
            return 1;
        }
        our_digest = *digest;

        start = Clock::now();
        // sha256sum runs as a child process with its standard output collected; a failed start or
        // a non-zero exit stops the benchmark.
        auto output = bc::proc::run_to_end({"sha256sum", file.string()});
        double theirs_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!output || !output->status.success()) {
            std::fprintf(stderr, "sha256sum did not run\n");
            return 1;
        }
        // The first 64 characters are the hex digest (256 bits, 4 per character), ahead of the
        // file name that sha256sum prints after it.
        their_digest = output->out.substr(0, 64);

        if (run > 0) {
            ours.push_back(ours_ms);
            baseline.push_back(theirs_ms);
        }
    }
    fs::remove(file);

    // Only the last round's digests are compared; every round hashes the same unchanged file.
    if (our_digest != their_digest) {
        std::fprintf(stderr, "digests differ: %s vs %s\n", our_digest.c_str(),
                     their_digest.c_str());
        return 1;
    }
    // Upper middle of the 7 kept rounds, the 4th smallest; the warm-up round is not among them.
    double a = median(ours), b = median(baseline);
    std::printf("SHA-256 of a %zu-byte file, median of %d runs\n", kFileSize, kRuns);
    // Bytes per millisecond divided by 1,000 is decimal MB/s: 66,763,664 bytes in 100 ms give
    // about 668 MB/s.
    std::printf("  file_sha256_hex: %8.1f ms (%.0f MB/s)\n", a, kFileSize / 1e3 / a);
    std::printf("  sha256sum:       %8.1f ms (%.0f MB/s)\n", b, kFileSize / 1e3 / b);
    std::printf("  ratio ours/sha256sum: %.2fx (goal <= 1.00x)\n", a / b);
    return 0;
}
