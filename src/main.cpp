// The process entry: the shell's handlers, the application context built on a
// thread of its own, and the desktop framework's event loop. Users start it
// through the launcher beside it (src/launcher.cpp), which has claimed the
// single instance by then; started directly, it claims by itself.
//
// Two switches of our own run before any toolkit or display is touched:
// "--self-check" builds the application context and ends with 0 (an update runs
// it on a staged program before putting it in place), and "--update-guard"
// watches the start of a newly installed program (framework/update_start.h).
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "context/app_context.h"
#include "framework/gtk/run.h"
#include "framework/stop_signals.h"
#include "framework/update_start.h"
#include "support/lazy_library.h"
#include "support/standard_streams.h"

#ifdef BRINDLE_E2E_PROBE
#include "e2e_probe.h"
#endif

int main(int argc, char** argv) {
    bc::proc::open_closed_standard_streams();
    if (argc > 1 && argv[1] == bc::fw::kUpdateGuardSwitch) {
        return bc::fw::run_update_guard(std::vector<std::string>(argv, argv + argc));
    }
    bc::fw::catch_early_stop_signals();
    bc::fw::answer_update_guard();
    bc::fw::Builder builder = bc::app::make_builder();
#ifdef BRINDLE_E2E_PROBE
    builder = bc::e2e::with_probe(std::move(builder));
#endif
    auto build_context = [](int large_icon_size, bc::ctx::IconDecoder decode) {
        auto context =
            bc::ctx::run_context_thread(bc::ctx::embedded_pages(), large_icon_size, decode);
#ifdef BRINDLE_E2E_PROBE
        bc::e2e::adjust_context(context);
#endif
        return std::make_shared<const bc::ctx::AppContext>(std::move(context));
    };
    const bool asked_to_check = bc::fw::take_self_check_request();
    if ((argc == 2 && argv[1] == bc::fw::kSelfCheckSwitch) || asked_to_check) {
        // The libraries the program is linked to are loaded by now, and those it opens on
        // first use are opened here (each one missing is named on stderr); the context holds
        // the built-in pages, configuration and permission tables. Icons are not decoded here:
        // that needs the toolkit.
        if (!bc::LazyLibrary::open_all().empty()) return 1;
        (void)build_context(0, [](std::string_view, int) -> bc::Result<bc::ctx::Image> {
            return bc::ctx::Image{};
        });
        return 0;
    }
    std::exit(bc::fw::run_desktop(std::move(builder), build_context, argc, argv));
}
