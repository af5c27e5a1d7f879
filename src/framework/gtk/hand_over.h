#pragma once
// What the launcher and the program work out alike to find this user's
// instance: the application's data folder, the instance socket, and this
// start as it is handed over. Built on GLib alone, so the launcher, which
// links only this of the backend, loads no toolkit. Free of GLib types.
#include <filesystem>
#include <string>
#include <vector>

#include "framework/second_start.h"
#include "support/result.h"

namespace bc::fw {

// The application's data folder: the user's data folder ($XDG_DATA_HOME,
// else ~/.local/share) and in it a folder named after the identifier.
std::filesystem::path data_dir_for(const std::string& identifier);

// The socket of the instance of the built-in identifier on this user's data
// folder.
Result<std::filesystem::path> own_instance_socket();

// This start as a second start hands it over: its arguments, its working
// folder and its activation token.
SecondStart this_start(const std::vector<std::string>& args);

}  // namespace bc::fw
