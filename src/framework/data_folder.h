#pragma once
// The sentence for a data folder that cannot be made, said alike by the
// single-instance claim (which keeps its lock in the folder) and by the
// application's setup. Portable and free of any toolkit, so the launcher
// links it too. Safe on any thread.
#include <filesystem>
#include <string>
#include <system_error>

namespace bc::fw {

// "The data folder {folder} ...": what stands in the folder's place (a link
// that leads nowhere or round in a loop, a file), in words a user can act
// on, or else the system's reason `made` that making it gave.
std::string data_folder_problem(const std::filesystem::path& folder, const std::error_code& made);

}  // namespace bc::fw
