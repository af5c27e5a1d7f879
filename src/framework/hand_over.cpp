#include "framework/hand_over.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "context/app_context.h"
#include "framework/update_transaction.h"
#include "support/fd.h"

namespace bc::fw {

namespace {

// The home folder: HOME, or the password database's entry when HOME is
// unset or empty.
std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

// A base folder by the XDG base-directory rules: the variable's value when
// it is an absolute path; unset, empty or relative, the default under the
// home folder.
std::filesystem::path base_dir(const char* variable, const char* under_home) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    return home_dir() / under_home;
}

}  // namespace

std::filesystem::path data_dir_for(const std::string& identifier) {
    return base_dir("XDG_DATA_HOME", ".local/share") / identifier;
}

std::filesystem::path cache_dir_for(const std::string& identifier) {
    return base_dir("XDG_CACHE_HOME", ".cache") / identifier;
}

InstancePlace own_instance_place() {
    InstancePlace place;
    place.identifier = ctx::built_in_identifier();
    place.data_dir = data_dir_for(place.identifier);
    // Without a folder of its own the instance listens on an abstract socket.
    if (auto folder = instance_folder(std::getenv("XDG_RUNTIME_DIR"), place.identifier))
        place.socket = *folder / instance_socket_file(place.identifier, place.data_dir);
    return place;
}

SecondStart this_start(const std::vector<std::string>& args) {
    std::error_code error;
    std::filesystem::path cwd = std::filesystem::current_path(error);
    return {args, cwd.string(),
            activation_token_from(std::getenv("XDG_ACTIVATION_TOKEN"),
                                  std::getenv("DESKTOP_STARTUP_ID"))};
}

std::optional<std::string> take_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text = value;
    unsetenv(name);
    return text;
}

void say_instance_problem(const std::string& problem) {
    std::fprintf(stderr, "single instance: %s\n", problem.c_str());
    std::fflush(stderr);
}

bool display_named() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

LauncherClaim claim_for_launcher(const std::vector<std::string>& args,
                                 const std::filesystem::path& self) {
    setenv(kLauncherVariable, self.c_str(), 1);
    const InstancePlace place = own_instance_place();
    if (auto handed = take_from_environment(kInstanceFdsVariable)) {
        // A restarting program's claim goes on to the program as it came.
        auto held = take_handed_instance(*handed, place);
        if (held) {
            setenv(kInstanceFdsVariable, handed->c_str(), 1);
            return {LauncherClaim::Next::Instance, 0};
        }
        say_instance_problem(held.error());
    }
    // With a display, a start the instance keeps waiting is the program's:
    // it can show a window meanwhile.
    InstanceLimits limits;
    if (display_named()) limits.answer = limits.ending = kWaitBeforeWindow;
    auto claim = claim_instance(place, this_start(args), Serve::Later, limits);
    switch (claim.role) {
        case InstanceClaim::Role::First:
            if (!claim.problem.empty()) say_instance_problem(claim.problem);
            // When the descriptors cannot be handed on they close on exec,
            // and the program claims by itself.
            if (auto handed = hand_on(claim.held)) {
                setenv(kInstanceFdsVariable, handed->c_str(), 1);
            } else {
                say_instance_problem(handed.error());
            }
            return {LauncherClaim::Next::Instance, 0};
        case InstanceClaim::Role::HandedOver:
            if (!claim.problem.empty()) say_instance_problem(claim.problem);
            return {LauncherClaim::Next::End, claim.exit_code};
        case InstanceClaim::Role::Refused:
        case InstanceClaim::Role::Unanswered:
            if (display_named()) return {LauncherClaim::Next::Explain, 1};
            say_instance_problem(claim.problem);
            return {LauncherClaim::Next::End, claim.exit_code};
    }
    return {};
}

void begin_instance_start(const std::filesystem::path& launcher,
                          const std::vector<std::string>& argv,
                          const std::function<void()>& hand_claim_on) {
    if (!UpdateTransaction(launcher.parent_path())
             .begin_start(own_process(), data_dir_for(ctx::built_in_identifier())))
        return;
    hand_claim_on();
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(launcher.c_str(), args.data());
    std::fprintf(stderr, "The previous version's launcher %s could not be started: %s.\n",
                 launcher.c_str(), proc::os_error_text(errno).c_str());
    std::exit(127);
}

}  // namespace bc::fw
