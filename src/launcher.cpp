// The program that users, the desktop entry and links start. Linked to no
// toolkit, it loads in a few milliseconds: it claims the single instance, and
// a second start hands its arguments to the running instance and ends. A
// first start becomes the application program beside it (BRINDLE_FULL_PROGRAM,
// in the same folder, so an update's folder swap carries both) by exec, with
// the claimed socket and lock still open and named in the environment.
//
// The program's own switches (the self-check of a staged update, the update
// guard) claim nothing: they go to the program unchanged.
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

#include "framework/gtk/hand_over.h"
#include "framework/single_instance.h"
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
    const fs::path program = full_program();
    if (argc > 1 && (argv[1] == fw::kSelfCheckSwitch || argv[1] == fw::kUpdateGuardSwitch))
        become(program, argv);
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
            if (auto handed = fw::hand_on(claim.held))
                setenv(fw::kInstanceFdsVariable, handed->c_str(), 1);
            become(program, argv);
    }
    return 1;
}
