// Hand-over of a second start: the shipped program (build/app/
// brindlecove-desktop, the launcher that users start) started with a
// brindlecove:// link while an instance runs on the same home, as a desktop,
// a browser or xdg-open starts it. Two figures for ours:
//   (a) from the start to the second start's exit (the caller waits this long);
//   (b) from the start to the link reaching the running page (its "navigate"
//       event, stamped by the page's own clock).
// The baseline is /bin/true started the same way (same spawn, same
// environment, output captured alike), from its start to its exit: the cost
// of starting any program at all. Goal: a hand-over of at most 50 ms median.
//
// The running instance is the end-to-end variant (for its probe) with the
// stand-in service and its page ready, on a private desktop. Two warm-up
// starts of each are dropped; then 21 measured starts of each, alternating.
// Prints the medians, the ratios to the baseline and the machine's cores.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "desktop_bench.h"

namespace {

using namespace bc::bench;
using namespace std::chrono_literals;
using bc::e2e::Json;
using Wall = std::chrono::system_clock;

constexpr int kWarmUp = 2;
constexpr int kSamples = 21;

double ms_since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double epoch_ms(Wall::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// Runs a program to its end as the desktop would; gives the milliseconds from
// its start to its exit.
double timed_run(const std::vector<std::string>& argv, const bc::proc::EnvVars& env) {
    bc::proc::RunOptions options;
    options.env = env;
    options.timeout = 30s;
    const auto start = Clock::now();
    auto run = bc::proc::run_to_end(argv, options);
    const auto end = Clock::now();
    if (!run) throw std::runtime_error(argv.front() + " did not run: " + run.error());
    if (!run->status.success())
        throw std::runtime_error(argv.front() + " ended with " + run->status.text() + ": " +
                                 run->err);
    return ms_since(start, end);
}

struct HandOver {
    double to_exit = 0;
    double to_page = 0;
};

// Every "navigate" event the page shows is stamped with the page's wall
// clock (a fraction of a millisecond) as it arrives.
constexpr const char* kStampEvents = R"JS(
    window.__arrived = [];
    new MutationObserver(records => {
        const at = performance.timeOrigin + performance.now();
        for (const record of records)
            for (const node of record.addedNodes) window.__arrived.push([node.textContent, at]);
    }).observe(document.getElementById('events'), {childList: true});
    return true;
)JS";

HandOver hand_over(const bc::e2e::AppUnderTest& app, const bc::proc::EnvVars& env, int n) {
    const std::string path = "/sessions/bench" + std::to_string(n);
    const double started = epoch_ms(Wall::now());
    HandOver sample;
    sample.to_exit = timed_run({app_program().string(), "brindlecove:/" + path}, env);
    const std::string find = "return (window.__arrived.find(([text]) => text.includes(" +
                             Json(path).dump() + ")) || [null, null])[1];";
    std::optional<Json> arrived;
    if (!bc::e2e::wait_until(
            [&] { return (arrived = app.eval("main", find)) && arrived->is_number(); }, 10s))
        throw std::runtime_error("the link never reached the page: " + app.last_error());
    sample.to_page = arrived->get<double>() - started;
    return sample;
}

int run() {
    bc::e2e::Desktop desktop;
    bc::e2e::AppUnderTest app(desktop, bc::e2e::with_env({{"BRINDLECOVE_STANDIN_FOUND", "all"}}));
    if (!bc::e2e::wait_until([&] { return app.state().value("page_ready", false); }, 40s))
        throw std::runtime_error("the service page never became ready: " + app.stderr_text());
    if (!app.eval("main", kStampEvents)) throw std::runtime_error("the page could not be watched");
    const auto env = program_env(desktop, app.home(), {});

    std::vector<double> to_exit, to_page, baseline;
    for (int i = 0; i < kWarmUp + kSamples; ++i) {
        const HandOver ours = hand_over(app, env, i);
        const double bare = timed_run({"/bin/true"}, env);
        if (i < kWarmUp) continue;
        to_exit.push_back(ours.to_exit);
        to_page.push_back(ours.to_page);
        baseline.push_back(bare);
        std::printf("start %2d: to exit %.2f ms, to the page %.2f ms, /bin/true %.2f ms\n",
                    i - kWarmUp + 1, ours.to_exit, ours.to_page, bare);
    }
    std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
    print_ratio("second start to its exit (median)", median(to_exit), median(baseline), "ms",
                "at most 50 ms");
    print_ratio("second start to the link in the page (median)", median(to_page), median(baseline),
                "ms", "at most 50 ms");
    return 0;
}

}  // namespace

int main() {
    return guarded_main(run);
}
