#pragma once
// What the launcher and the program work out alike to find this user's
// instance: the application's data folder, where the instance is claimed,
// and this start as it is handed over; and the launcher's own part of the
// claim. Portable and free of any toolkit, so the launcher loads none.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/second_start.h"
#include "framework/single_instance.h"

namespace bc::fw {

// The application's data folder: the user's data folder ($XDG_DATA_HOME when
// it is an absolute path, else ~/.local/share) and in it a folder named after
// the identifier. An empty or relative value counts as unset, as the XDG
// base-directory rules say, and so does an empty HOME: the home folder then
// comes from the password database.
std::filesystem::path data_dir_for(const std::string& identifier);

// The application's cache folder, by the same rules ($XDG_CACHE_HOME, else
// ~/.cache).
std::filesystem::path cache_dir_for(const std::string& identifier);

// Where the instance of the built-in identifier on this user's data folder
// is claimed: its lock in the data folder, its socket file in the runtime
// folder (none when no private runtime folder can be had).
InstancePlace own_instance_place();

// This start as a second start hands it over: its arguments, its working
// folder and its activation token.
SecondStart this_start(const std::vector<std::string>& args);

// Where the launcher names itself for the program it starts, so that the
// program's restart goes through it again: the launcher's path as started,
// which after an update's folder swap names the new launcher.
inline constexpr const char* kLauncherVariable = "BRINDLECOVE_LAUNCHER";

// The variable's value, gone from the environment once read: nothing this
// program starts is to see it. Call before any thread starts.
std::optional<std::string> take_from_environment(const char* name);

// A display to show a window on is named in the environment.
bool display_named();

// One line about the claim on standard error ("single instance: ...").
void say_instance_problem(const std::string& problem);

// How long a start with a display waits for the running instance before it
// shows a window that the instance does not answer yet (the launcher gives
// up then, and the program it becomes claims again and shows the window).
inline constexpr InstanceLimits::Duration kWaitBeforeWindow = std::chrono::seconds(2);

// The launcher's claim, before it becomes the program.
struct LauncherClaim {
    enum class Next {
        Instance,  // the program starts with the claim named in kInstanceFdsVariable
        End,       // handed over, or refused without a display: end with `exit_code`
        // Refused, or not answered in time, with a display: the program
        // claims again and says in a window why it ended or that it waits.
        Explain,
    };
    Next next = Next::End;
    int exit_code = 1;
};

// Takes a claim handed in by a restarting program when it is sound, or
// claims; every problem is one line on standard error. `self` is the
// launcher's path as started.
LauncherClaim claim_for_launcher(const std::vector<std::string>& args,
                                 const std::filesystem::path& self);

// Every start that holds the claim begins here, whether the launcher or the
// program took it: tells the update transaction of the installed copy whose
// launcher is `launcher` that a start begins. When the transaction put the
// previous version back (the last start of an unproven version failed to
// come up), that version's launcher, now at the same path, starts in this
// one's place with `argv` (argv[0] first) and the claim: `hand_claim_on`
// names the claim in the environment for it, and this does not return.
void begin_instance_start(const std::filesystem::path& launcher,
                          const std::vector<std::string>& argv,
                          const std::function<void()>& hand_claim_on);

}  // namespace bc::fw
