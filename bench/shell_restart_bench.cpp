// Restart latency: from the service's death (SIGKILL) to the next service
// running and having reported its port, when the restart policy gives a delay
// of 0 s. The watcher looks at the service every 500 ms, so the figure is
// mostly the wait for its next look; the goal is a median of at most 600 ms.
//
// The policy gives a delay of 0 s only to the first stop within 60 seconds,
// so every sample uses a program of its own (same private desktop, fresh
// home): start it, wait until the service has reported its port, wait a
// random 200-700 ms (so the kill falls at a random point of the watcher's
// 500 ms cycle rather than always at the same one), kill the service, then
// ask the program's test probe every 2 ms for its state until it names a new
// service process. The program records a service only once it has reported
// its port, so a new pid there means both. The log line of the stop must say
// "starting it again in 0s", or the sample is refused.
//
// Prints every sample, the median, the 90th percentile and the extremes.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_bench.h"

namespace {

using namespace bc::bench;
using namespace std::chrono_literals;
using bc::e2e::Json;

constexpr int kSamples = 20;

std::optional<pid_t> service_pid(const bc::e2e::AppUnderTest& app) {
    const Json state = app.state();
    if (!state.is_object() || !state["child_pid"].is_number_integer() || state["port"].is_null())
        return std::nullopt;
    return state["child_pid"].get<pid_t>();
}

double one_sample(bc::e2e::Desktop& desktop, std::mt19937& random) {
    bc::e2e::AppOptions options;
    options.env = {{"BRINDLECOVE_STANDIN_FOUND", "all"}};
    bc::e2e::AppUnderTest app(desktop, options);
    std::optional<pid_t> first;
    if (!bc::e2e::wait_until([&] { return (first = service_pid(app)).has_value(); }, 30s))
        throw std::runtime_error("the service never reported its port");
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 500));

    const auto killed = Clock::now();
    if (::kill(*first, SIGKILL) != 0) throw std::runtime_error("the service could not be killed");
    std::optional<Clock::time_point> replaced;
    const auto deadline = killed + 15s;
    while (!replaced && Clock::now() < deadline) {
        auto pid = service_pid(app);
        if (pid && *pid != *first) {
            replaced = Clock::now();
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    if (!replaced) throw std::runtime_error("no new service within 15 seconds");

    std::ifstream log(app.data_dir() / "logs" / "runtime.log");
    std::stringstream text;
    text << log.rdbuf();
    if (text.str().find("starting it again in 0s") == std::string::npos)
        throw std::runtime_error("the restart was not one with a delay of 0 s:\n" + text.str());
    return std::chrono::duration<double, std::milli>(*replaced - killed).count();
}

}  // namespace

int main() {
    return guarded_main([] {
        bc::e2e::Desktop desktop;
        std::mt19937 random(std::random_device{}());
        std::vector<double> samples;
        for (int i = 0; i < kSamples; ++i) {
            samples.push_back(one_sample(desktop, random));
            std::printf("sample %2d %7.1f ms\n", i + 1, samples.back());
            std::fflush(stdout);
        }
        std::printf(
            "restart latency (%d samples): median %.1f ms (goal: <= 600 ms), 90th percentile %.1f "
            "ms, "
            "min %.1f ms, max %.1f ms\n",
            kSamples, median(samples), percentile(samples, 0.9), percentile(samples, 0),
            percentile(samples, 1));
        return 0;
    });
}
