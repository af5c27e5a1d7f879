// Verifying the pre-hashed minisign signature of a 100 MB file: our streamed check against the
// minisign program on the same file, signature and key, in the same run. Prints the median of
// several runs of each and the ratio (ours / minisign).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/fakes/minisign_tool.h"
#include "bench_payload.h"
#include "support/minisign.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 100 MiB, a whole number of MiB as write_payload needs; the report shifts it back to print 100.
constexpr size_t kFileBytes = 100u << 20;
constexpr int kRuns = 7;

using bc::bench::median;
using bc::test::read_all;
using bc::test::run;

}  // namespace

int main() {
    const fs::path dir = bc::test::make_temp_dir("minisign-bench");
    const std::string file = dir / "payload", sig = dir / "payload.minisig";
    bc::bench::write_payload(file, kFileBytes);
    const bc::test::MinisignKey key(dir);
    // Without a working minisign program there is nothing to compare against, so the run ends with
    // code 1 after the temporary folder is removed.
    if (!key.ok() || !key.sign_file(file, sig)) {
        std::fprintf(stderr, "the minisign program could not make a key and a signature\n");
        fs::remove_all(dir);
        return 1;
    }
    const std::string pub = key.public_file();

    // Each timed call also parses the public key and the signature, and only a pre-hashed
    // signature counts as a pass, so a signature that is not pre-hashed fails the run.
    const auto ours = [&]() -> bool {
        const auto key = bc::minisign::read_public_key(read_all(pub));
        const auto signature = bc::minisign::read_signature(read_all(sig));
        return key && signature && signature->prehashed &&
               bc::minisign::verify_file(*key, *signature, file).has_value();
    };
    const auto theirs = [&]() -> bool {
        // minisign -V exits with 0 only when the signature verifies; -q keeps its success message
        // off the output.
        return run({"minisign", "-V", "-q", "-p", pub, "-m", file, "-x", sig}) == 0;
    };
    const auto seconds = [](auto&& verify, bool& ok) {
        const auto start = Clock::now();
        // verify() is called before ok is read, so every call runs even after a failure, and one
        // failure anywhere leaves ok false for good.
        ok = verify() && ok;
        return std::chrono::duration<double>(Clock::now() - start).count();
    };

    bool ok = true;
    seconds(ours, ok);  // warm the page cache for both
    seconds(theirs, ok);
    std::vector<double> our_times, their_times;
    for (int i = 0; i < kRuns; ++i) {
        our_times.push_back(seconds(ours, ok));
        their_times.push_back(seconds(theirs, ok));
    }
    // The folder goes before the result is checked, so a failed run leaves no 100 MiB file behind.
    fs::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "a verification failed\n");
        return 1;
    }

    // This median takes the upper middle value: of 7 runs, the 4th smallest.
    const double our_median = median(our_times), their_median = median(their_times);
    std::printf("pre-hashed signature of a %zu MB file, median of %d runs\n", kFileBytes >> 20,
                kRuns);
    std::printf("  ours (streamed):  %8.1f ms\n", our_median * 1e3);
    std::printf("  minisign -V:      %8.1f ms\n", their_median * 1e3);
    std::printf("  ratio ours/minisign: %.2fx (goal <= 1.00x)\n", our_median / their_median);
    return 0;
}
