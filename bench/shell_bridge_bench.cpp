// Bridge round trip: `await window.__BRINDLECOVE__.invoke('install_progress')`
// timed inside the splash page, against bare fetches of a custom scheme, in
// one run:
//
//   invoke  the bridge as pages use it (script, ipc: request, origin and
//           permission check, dispatch, JSON answer)
//   ipc     a bare fetch of the same ipc: request the bridge makes, reading
//           the JSON answer (our handler without the script around it)
//   app     a bare fetch of app://pages.invalid/index.html (703 bytes) in the
//           minimal WebKitGTK program serving the page files: the engine's
//           custom-scheme round trip with nothing of ours in it. It runs in
//           that program because the application's pages may fetch only
//           ipc: (connect-src), and this is the baseline of the ratio.
//
// The page's clock ticks in whole milliseconds, so calls are timed in blocks
// of 50 back-to-back calls; every round times one block of each kind in
// turn. Prints the median of the per-call means of all blocks.
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop_bench.h"

namespace {

using namespace bc::bench;
using namespace std::chrono_literals;
using bc::e2e::Json;

constexpr int kSessions = 5;

std::string measuring_script(const std::string& kinds) {
    return "const kinds = " + kinds + R"JS(;
const names = Object.keys(kinds), rounds = 10, block = 50, out = {};
for (const k of names) out[k] = [];
for (let i = 0; i < 20; i++) for (const k of names) await kinds[k]();
for (let r = 0; r < rounds; r++) {
  for (const k of names) {
    const t = performance.now();
    for (let i = 0; i < block; i++) await kinds[k]();
    out[k].push((performance.now() - t) / block);
  }
}
return out;)JS";
}

const char* kOurKinds = R"JS({
  invoke: () => window.__BRINDLECOVE__.invoke('install_progress'),
  ipc: () => fetch('ipc://localhost/install_progress', {
    method: 'POST', headers: {'Content-Type': 'text/plain'}, body: '{}'}).then((r) => r.json()),
})JS";

const char* kBaselineKinds = R"JS({
  app: () => fetch('app://pages.invalid/index.html', {cache: 'no-store'}).then((r) => r.text()),
})JS";

void collect(const Json& answer, std::map<std::string, std::vector<double>>& blocks) {
    for (auto& [kind, values] : answer.items())
        for (auto& v : values) blocks[kind].push_back(v.get<double>());
}

}  // namespace

int main() {
    return guarded_main([] {
        bc::e2e::Desktop desktop;
        bc::e2e::AppOptions options;
        options.env = {{"BRINDLECOVE_STANDIN_FOUND", "all"},
                       {"BRINDLECOVE_STANDIN_PORT_LINE", "never"}};
        bc::e2e::AppUnderTest app(desktop, options);
        const bool on_splash = bc::e2e::wait_until([&] {
            auto page = app.eval("main",
                                 "return document.readyState === 'complete' && "
                                 "location.href.endsWith('index.html#{}') && "
                                 "typeof window.__BRINDLECOVE__ === 'object';");
            return page && *page == true;
        });
        if (!on_splash) throw std::runtime_error("the program never showed the splash");

        const auto baseline_home = bc::e2e::make_temp_dir("bc-bench-home");
        std::map<std::string, std::vector<double>> blocks;
        for (int session = 0; session < kSessions; ++session) {
            auto ours = app.eval("main", measuring_script(kOurKinds));
            if (!ours)
                throw std::runtime_error("the measurement in the program failed: " +
                                         app.last_error());
            collect(*ours, blocks);

            auto base = desktop.run({minimal_webview_program().string(), pages_dir().string(),
                                     "--run-js", measuring_script(kBaselineKinds)},
                                    program_env(desktop, baseline_home, {}));
            if (!base || !base->status.success())
                throw std::runtime_error("the measurement in the baseline failed: " +
                                         (base ? base->err : base.error()));
            collect(Json::parse(base->out), blocks);
            std::printf("session %d: invoke %.3f ms, ipc %.3f ms, app %.3f ms (medians so far)\n",
                        session + 1, median(blocks["invoke"]), median(blocks["ipc"]),
                        median(blocks["app"]));
            std::fflush(stdout);
        }
        std::error_code ec;
        std::filesystem::remove_all(baseline_home, ec);

        const double invoke = median(blocks["invoke"]);
        print_ratio("bridge round trip against a bare app: fetch (baseline)", invoke,
                    median(blocks["app"]), "ms", "ratio <= 1.2");
        print_ratio("bridge round trip against a bare ipc: fetch", invoke, median(blocks["ipc"]),
                    "ms", "for reference");
        return 0;
    });
}
