// The program that users, the desktop entry and links start. Linked to no
// toolkit, it loads in a few milliseconds: it claims the single instance, and
// a second start hands its arguments to the running instance and ends. A
// first start becomes the application program beside it (BRINDLE_FULL_PROGRAM,
// in the same folder, so an update's folder swap carries both) by exec, with
// the claimed socket and lock still open and named in the environment.
//
// The program's own switches (the self-check, the watcher of an update's
// start) claim nothing: they go to the program unchanged. An install checks a
// staged release by starting its launcher with no argument, the check asked
// for in the environment and a data folder of its own, so that it proves the
// launcher's usual start too.
//
// Once it is the instance, the launcher settles an update that is not proven
// yet (framework/install_record.h): a start that finds the new version failed
// to come up before puts the previous folder back and starts its launcher.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "context/app_context.h"
#include "framework/gtk/hand_over.h"
#include "framework/install_record.h"
#include "framework/single_instance.h"
#include "framework/stop_signals.h"
#include "framework/update_start.h"
#include "support/standard_streams.h"

#ifndef BRINDLE_FULL_PROGRAM
#error "BRINDLE_FULL_PROGRAM names the application program beside the launcher"
#endif

namespace {

namespace fs = std::filesystem;

// The application program in this program's own folder (links resolved).
fs::path full_program() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return (error ? fs::path() : self.parent_path()) / BRINDLE_FULL_PROGRAM;
}

// This launcher's own path (links resolved).
fs::path self_path() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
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
    const fs::path program = full_program();
    if (argc > 1 && (argv[1] == fw::kSelfCheckSwitch || argv[1] == fw::kUpdateGuardSwitch))
        become(program, argv);
    const fs::path self = self_path();
    // Without a socket of its own the program claims by itself and says why.
    const auto socket = fw::own_instance_socket();
    if (!socket) become(program, argv);
    auto claim = fw::claim_instance(*socket, fw::this_start({argv, argv + argc}), fw::Serve::Later);
    switch (claim.role) {
        case fw::InstanceClaim::Role::HandedOver:
            if (!claim.problem.empty())
                std::fprintf(stderr, "single instance: %s\n", claim.problem.c_str());
            return claim.exit_code;
        case fw::InstanceClaim::Role::Alone:
            become(program, argv);
        case fw::InstanceClaim::Role::First:
            // When the descriptors cannot be handed on they close on exec,
            // and the program claims by itself.
            if (auto back = fw::settle_pending_install(
                    fw::data_dir_for(bc::ctx::built_in_identifier()), program.parent_path())) {
                // The previous version is in place again: its launcher, which may be older than
                // this one, claims the instance afresh (the claim closes on exec) and starts it.
                setenv(fw::kDidNotStartVariable, back->c_str(), 1);
                become(program.parent_path() / self.filename(), argv);
            }
            if (auto handed = fw::hand_on(claim.held))
                setenv(fw::kInstanceFdsVariable, handed->c_str(), 1);
            become(program, argv);
    }
    return 1;
}
