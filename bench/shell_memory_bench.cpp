// Memory with the splash shown: the proportional set size (PSS) of the
// program's process and its WebKit helper processes (the web process and the
// network process, its children), against a minimal WebKitGTK program
// showing the same page, side by side in one run.
//
// Each program starts on the same private desktop with a fresh home; once
// the logo is on the screen it is left alone for a few seconds, then
// /proc/<pid>/smaps_rollup of every process of its tree is read. The service
// (the stand-in, a child of ours) is not part of the shell and is left out.
// The sum of resident sizes (RSS, which counts shared pages once per process)
// is printed too. Runs alternate; medians are compared.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "desktop_bench.h"

namespace {

using namespace bc::bench;
using namespace std::chrono_literals;

constexpr int kRuns = 5;
constexpr auto kSettle = 3s;

struct Sample {
    double pss_mib = 0;
    double rss_mib = 0;
    std::vector<ProcessMemory> processes;
};

Sample measure(bc::e2e::Desktop& desktop, ScreenWatch& screen, bool ours) {
    auto program = launch_splash(desktop, screen, ours);
    if (!wait_for_logo(screen, 60s))
        throw std::runtime_error(std::string(ours ? "the program" : "the minimal web view") +
                                 " never showed the splash's logo");
    std::this_thread::sleep_for(kSettle);
    Sample sample;
    sample.processes = tree_memory(program->pid(), standin_program());
    for (const auto& p : sample.processes) {
        sample.pss_mib += static_cast<double>(p.pss_kib) / 1024.0;
        sample.rss_mib += static_cast<double>(p.rss_kib) / 1024.0;
    }
    return sample;
}

void print_processes(const char* who, const Sample& sample) {
    std::printf("%s, last run:\n", who);
    for (const auto& p : sample.processes)
        std::printf("  %-16s PSS %7.1f MiB  RSS %7.1f MiB\n", p.name.c_str(),
                    static_cast<double>(p.pss_kib) / 1024.0,
                    static_cast<double>(p.rss_kib) / 1024.0);
}

}  // namespace

int main() {
    return guarded_main([] {
        bc::e2e::Desktop desktop;
        ScreenWatch screen(desktop.display());

        std::vector<double> ours_pss, base_pss, ours_rss, base_rss;
        Sample last_ours, last_base;
        for (int run = 0; run < kRuns; ++run) {
            const bool ours_first = run % 2 == 0;
            for (bool which : {ours_first, !ours_first}) {
                Sample sample = measure(desktop, screen, which);
                std::printf("run %d %-8s PSS %7.1f MiB  RSS %7.1f MiB  (%zu processes)\n", run + 1,
                            which ? "ours" : "baseline", sample.pss_mib, sample.rss_mib,
                            sample.processes.size());
                std::fflush(stdout);
                (which ? ours_pss : base_pss).push_back(sample.pss_mib);
                (which ? ours_rss : base_rss).push_back(sample.rss_mib);
                (which ? last_ours : last_base) = std::move(sample);
            }
        }
        print_processes("ours", last_ours);
        print_processes("baseline", last_base);
        print_ratio(
            "PSS of the process tree, splash shown (median of " + std::to_string(kRuns) + ")",
            median(ours_pss), median(base_pss), "MiB", "ratio <= 1.2");
        print_ratio("RSS sum of the process tree (for reference)", median(ours_rss),
                    median(base_rss), "MiB", "none");
        return 0;
    });
}
