// Downloading and verifying a 100 MB installer from the loopback interface: the updater's
// download (into memory, signature checked) against `curl -o` followed by `minisign -V` on
// the same file, signature and key, in the same run. Prints the median of several runs of
// each, the ratio ours / (curl + minisign), and the peak memory our download added against
// the installer's size.
//
// The server is a small HTTP/1.1 server in a child process that sends the file with sendfile,
// so that it is never the slower side of either transfer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/fakes/minisign_tool.h"
#include "bench_payload.h"
#include "framework/updater.h"
#include "support/base64.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 100 << 20 is 104857600 bytes, so size_mb below works out to exactly 100; the download's reported
// size and its progress total must both equal this.
constexpr size_t kFileBytes = 100u << 20;
constexpr int kRuns = 5;

using bc::bench::median;
using bc::test::read_all;
using bc::test::run;

// Answers every request on the socket with the whole file, one connection at a time.
[[noreturn]] void serve(int listener, const fs::path& file) {
    // The size is read once and sent as the Content-Length of every answer.
    const size_t size = fs::file_size(file);
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        // A failed accept is retried rather than ending the server.
        if (client < 0) continue;
        std::string request;
        char buffer[4096];
        // Reads only up to the blank line that ends the request head, and never parses it, so any
        // path gets the file; a closed or failing read still gets an answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: " +
            std::to_string(size) + "\r\nConnection: close\r\n\r\n";
        // The body goes out only if the whole head went out in one write.
        if (::write(client, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            off_t offset = 0;
            // sendfile moves offset forward itself, so the loop resumes after a partial send; a
            // return of 0 or an error ends the body early.
            while (offset < static_cast<off_t>(size)) {
                if (::sendfile(client, fd, &offset, size - static_cast<size_t>(offset)) <= 0) break;
            }
            ::close(fd);
        }
        ::close(client);
    }
}

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The field passed in includes its colon, and stol skips the spaces after it and stops at
        // " kB"; a field that is absent gives -1.
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

// Lets VmHWM start again from the current resident size.
void reset_peak() {
    // Writing 5 to clear_refs makes the kernel reset VmHWM to the current resident size, so each
    // download's peak is measured on its own.
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main() {
    const fs::path dir = bc::test::make_temp_dir("update-download-bench");
    const std::string file = dir / "installer", sig = dir / "installer.minisig",
                      copy = dir / "downloaded";
    bc::bench::write_payload(file, kFileBytes);
    const bc::test::MinisignKey key(dir);
    if (!key.ok() || !key.sign_file(file, sig)) {
        std::fprintf(stderr, "the minisign program could not make a key and a signature\n");
        fs::remove_all(dir);
        return 1;
    }
    const std::string pub = key.public_file();

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks a free port, which getsockname then
    // writes back into address.
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(listener, 8) != 0) {
        std::perror("loopback server");
        return 1;
    }
    const pid_t server = ::fork();
    // The child serves until the SIGKILL at the end; the parent closes its copy of the listener.
    if (server == 0) serve(listener, file);
    ::close(listener);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/installer";

    bc::fw::UpdaterSettings settings;
    settings.endpoints = {url};
    settings.pubkey = key.pubkey();
    settings.temp_dir = dir;
    const bc::fw::Updater updater(settings, nullptr);
    // The signature is handed over as Base64 of the whole .minisig file.
    const bc::fw::UpdaterRelease release{"1.0.0", url, {}, bc::base64::encode(read_all(sig))};

    bool ok = true;
    long peak_kb = 0;
    const auto ours = [&] {
        reset_peak();
        const long before = status_kb("VmRSS:");
        std::uint64_t got = 0;
        {
            const auto body = updater.download(
                release, [&got](size_t chunk, auto) { got += chunk; }, [] {});
            // The progress callback's total is checked as well, so a download whose chunk reports
            // disagree with its body counts as failed.
            if (!body || body->size() != kFileBytes || got != kFileBytes) {
                std::fprintf(stderr, "our download failed: %s\n",
                             body ? "wrong size" : body.error().c_str());
                ok = false;
            }
            // For example, 20000 kB before and a VmHWM of 130000 kB give 110000 kB, about 107.4 MB
            // or 1.07x the 100 MB installer.
            peak_kb = std::max(peak_kb, status_kb("VmHWM:") - before);
        }
    };
    // ok only ever goes from true to false across all runs; curl's -f turns an HTTP error into a
    // failing exit status.
    const auto curl = [&] { ok = run({"curl", "-s", "-f", "-o", copy, url}) == 0 && ok; };
    const auto minisign = [&] {
        ok = run({"minisign", "-V", "-q", "-p", pub, "-m", copy, "-x", sig}) == 0 && ok;
    };
    const auto seconds = [](auto&& step) {
        const auto start = Clock::now();
        step();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };

    // Timed but discarded, so caches and first connections do not weigh on the measured runs.
    seconds(ours);  // warm up both sides
    seconds(curl);
    seconds(minisign);
    std::vector<double> our_times, curl_times, minisign_times, their_times;
    for (int i = 0; i < kRuns; ++i) {
        our_times.push_back(seconds(ours));
        curl_times.push_back(seconds(curl));
        minisign_times.push_back(seconds(minisign));
        // Each run's curl and minisign times are summed before the median is taken, so
        // theirs_median is a median of sums, not a sum of medians.
        their_times.push_back(curl_times.back() + minisign_times.back());
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    fs::remove_all(dir);
    // Checked only after the server is gone and the folder removed, so cleanup happens either way,
    // and any failure discards every timing.
    if (!ok) {
        std::fprintf(stderr, "a download or a verification failed\n");
        return 1;
    }

    const double ours_median = median(our_times), theirs_median = median(their_times);
    const double size_mb = static_cast<double>(kFileBytes) / (1 << 20);
    std::printf("download and verification of a %.0f MB installer from loopback, median of %d\n",
                size_mb, kRuns);
    std::printf("  ours (Updater::download):  %8.1f ms\n", ours_median * 1e3);
    std::printf("  curl -o:                   %8.1f ms\n", median(curl_times) * 1e3);
    std::printf("  minisign -V:               %8.1f ms\n", median(minisign_times) * 1e3);
    std::printf("  curl + minisign:           %8.1f ms\n", theirs_median * 1e3);
    // For example, 300 ms against 500 ms prints 0.60x.
    std::printf("  ratio ours/(curl+minisign): %.2fx (goal <= 0.70x)\n",
                ours_median / theirs_median);
    std::printf("  peak memory of our download: %.1f MB, %.2fx the installer (goal <= 1.30x)\n",
                peak_kb / 1024.0, peak_kb / 1024.0 / size_mb);
    return 0;
}
