// Start-up: from the process start to the splash on the screen, for the
// program and for a minimal WebKitGTK program showing the same page (the
// floor of this stack), side by side in one run.
//
// Both are started the same way on one private desktop (Xvfb, D-Bus session,
// window manager), each with a fresh home, and both are watched the same way:
// the middle of the screen is read from the X server every few milliseconds
// until the logo's accent colour covers 800 pixels. The page fades the splash
// in 300 ms after it loads, for both programs alike. The service stays
// silent (no port line), so the program stays on the splash.
//
// One warm-up start of each is dropped; the measured starts alternate in
// order. Prints every start, the medians, their ratio (ours / baseline) and
// their difference.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop_bench.h"

namespace {

using namespace bc::bench;
using namespace std::chrono_literals;

constexpr int kRuns = 7;

double start_to_logo_ms(bc::e2e::Desktop& desktop, ScreenWatch& screen, bool ours) {
    auto program = launch_splash(desktop, screen, ours);
    auto seen = wait_for_logo(screen, 60s);
    if (!seen)
        throw std::runtime_error(std::string(ours ? "the program" : "the minimal web view") +
                                 " never showed the splash's logo");
    return std::chrono::duration<double, std::milli>(*seen - program->started()).count();
}

}  // namespace

int main() {
    return guarded_main([] {
        bc::e2e::Desktop desktop;
        ScreenWatch screen(desktop.display());

        (void)start_to_logo_ms(desktop, screen, true);
        (void)start_to_logo_ms(desktop, screen, false);

        std::vector<double> ours, baseline;
        for (int run = 0; run < kRuns; ++run) {
            const bool ours_first = run % 2 == 0;
            for (bool which : {ours_first, !ours_first}) {
                const double ms = start_to_logo_ms(desktop, screen, which);
                (which ? ours : baseline).push_back(ms);
                std::printf("run %d %-8s %8.1f ms\n", run + 1, which ? "ours" : "baseline", ms);
                std::fflush(stdout);
            }
        }
        const double a = median(ours), b = median(baseline);
        print_ratio("start-up to the splash on screen (median of " + std::to_string(kRuns) + ")", a,
                    b, "ms", "ratio <= 1.05");
        std::printf("difference: %+.1f ms; ours %.1f..%.1f ms, baseline %.1f..%.1f ms\n", a - b,
                    percentile(ours, 0), percentile(ours, 1), percentile(baseline, 0),
                    percentile(baseline, 1));
        return 0;
    });
}
