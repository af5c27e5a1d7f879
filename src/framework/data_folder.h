#pragma once
// The sentences for a data folder that cannot be made or used, said alike by
// the single-instance claim (which keeps its lock in the folder) and by the
// application's setup, each with what the user can do about it. Portable and
// free of any toolkit, so the launcher links it too. Safe on any thread.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace bc::fw {

// "The data folder {folder} ...": what stands in the folder's place (a link
// that leads nowhere or round in a loop, a file) and what to do about it, in
// words a user can act on, or else the system's reason `made` that making it
// gave.
std::string data_folder_problem(const std::filesystem::path& folder, const std::error_code& made);

// Why the instance lock file `lock` could not be opened, and what to do.
// `made` is the system's reason the open that makes the file gave, `opened`
// that of the read-only open tried after it (0 when none was), and `owner`
// the owner of the file (of the data folder when there is no file), as this
// start's user `self` saw them.
struct LockOpenFailure {
    int made = 0;
    int opened = 0;
    std::optional<uid_t> owner;
    uid_t self = 0;
};
std::string lock_open_problem(const std::filesystem::path& lock, const LockOpenFailure& failure);

}  // namespace bc::fw
