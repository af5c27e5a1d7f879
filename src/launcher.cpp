// The program that users, the desktop entry and links start. Linked to no
// toolkit, it loads in a few milliseconds: it claims the single instance, and
// a second start hands its arguments to the running instance and ends. A
// first start becomes the application program beside it (BRINDLE_FULL_PROGRAM,
// in the same folder, so an update's folder swap carries both) by exec, with
// the claimed socket and lock still open and named in the environment. A
// program that restarts runs this launcher again with its claim handed in
// the same way; that claim goes on to the program unclaimed again.
//
// The program's own switches (the self-check, the watcher of an update's
// start) claim nothing: they go to the program unchanged. An install checks a
// staged release by starting its launcher with no argument, the check asked
// for in the environment and a data folder of its own, so that it proves the
// launcher's usual start too.
//
// Once it is the instance, the launcher begins the start as every holder of
// the claim does (fw::begin_instance_start): when the update transaction put
// the previous version back, the previous version's launcher starts instead.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "framework/hand_over.h"
#include "framework/stop_signals.h"
#include "framework/update_start.h"
#include "support/standard_streams.h"

#ifndef BRINDLE_FULL_PROGRAM
#error "BRINDLE_FULL_PROGRAM names the application program beside the launcher"
#endif

namespace {

namespace fs = std::filesystem;

// This launcher as started (links resolved).
fs::path self() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

[[noreturn]] void become(const fs::path& program, char** argv) {
    execv(program.c_str(), argv);
    std::fprintf(stderr, "The application program %s could not be started: %s.\n", program.c_str(),
                 std::strerror(errno));
    std::exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    namespace fw = bc::fw;
    bc::proc::open_closed_standard_streams();
    fw::hold_stop_signals();
    const fs::path launcher = self();
    const fs::path program = launcher.parent_path() / BRINDLE_FULL_PROGRAM;
    if (argc > 1 && (argv[1] == fw::kSelfCheckSwitch || argv[1] == fw::kUpdateGuardSwitch))
        become(program, argv);
    const auto claim = fw::claim_for_launcher({argv, argv + argc}, launcher);
    switch (claim.next) {
        case fw::LauncherClaim::Next::End:
            return claim.exit_code;
        case fw::LauncherClaim::Next::Instance:
            // The claim is named in the environment already.
            fw::begin_instance_start(launcher, {argv, argv + argc}, [] {});
            break;
        case fw::LauncherClaim::Next::Explain:
            break;  // the program claims again, and says why or that it waits in a window
    }
    become(program, argv);
}
