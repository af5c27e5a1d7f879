// The process entry: the shell's handlers, the application context built on a
// thread of its own, and the desktop framework's event loop.
#include <cstdlib>

#include "context/app_context.h"
#include "framework/gtk/run.h"
#include "shell/startup.h"

#ifdef BRINDLE_E2E_PROBE
#include "e2e_probe.h"
#endif

int main(int argc, char** argv) {
    bc::fw::Builder builder = bc::shell::make_builder();
#ifdef BRINDLE_E2E_PROBE
    builder = bc::e2e::with_probe(std::move(builder));
#endif
    auto build_context = [](int large_icon_size, bc::ctx::IconDecoder decode) {
        auto context = bc::ctx::run_context_thread(bc::ctx::embedded_pages(), large_icon_size, decode);
#ifdef BRINDLE_E2E_PROBE
        bc::e2e::adjust_context(context);
#endif
        return std::make_shared<const bc::ctx::AppContext>(std::move(context));
    };
    std::exit(bc::fw::run_desktop(std::move(builder), build_context, argc, argv));
}
