// Verifying the pre-hashed minisign signature of a 100 MB file: our streamed check against the
// minisign program on the same file, signature and key, in the same run. Prints the median of
// several runs of each and the ratio (ours / minisign).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/minisign.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileBytes = 100u << 20;
constexpr int kRuns = 7;

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_payload(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block((1u << 20) / sizeof(uint64_t));
    uint64_t state = 0x9e3779b97f4a7c15u;
    for (size_t written = 0; written < kFileBytes; written += block.size() * sizeof(uint64_t)) {
        for (auto& word : block) {  // xorshift64: cheap bytes that do not compress
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    char pattern[] = "/tmp/minisign-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const std::string pub = dir / "key.pub", sec = dir / "key.sec", file = dir / "payload",
                      sig = dir / "payload.minisig";
    write_payload(file);
    if (run({"minisign", "-G", "-W", "-p", pub, "-s", sec}) != 0 ||
        run({"minisign", "-S", "-s", sec, "-m", file, "-x", sig}) != 0) {
        std::fprintf(stderr, "the minisign program could not make a key and a signature\n");
        fs::remove_all(dir);
        return 1;
    }

    const auto ours = [&]() -> bool {
        const auto key = bc::minisign::read_public_key(read_all(pub));
        const auto signature = bc::minisign::read_signature(read_all(sig));
        return key && signature && signature->prehashed &&
               bc::minisign::verify_file(*key, *signature, file).has_value();
    };
    const auto theirs = [&]() -> bool {
        return run({"minisign", "-V", "-q", "-p", pub, "-m", file, "-x", sig}) == 0;
    };
    const auto seconds = [](auto&& verify, bool& ok) {
        const auto start = Clock::now();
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
    fs::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "a verification failed\n");
        return 1;
    }

    const double our_median = median(our_times), their_median = median(their_times);
    std::printf("pre-hashed signature of a %zu MB file, median of %d runs\n", kFileBytes >> 20,
                kRuns);
    std::printf("  ours (streamed):  %8.1f ms\n", our_median * 1e3);
    std::printf("  minisign -V:      %8.1f ms\n", their_median * 1e3);
    std::printf("  ratio ours/minisign: %.2fx (goal <= 1.00x)\n", our_median / their_median);
    return 0;
}
