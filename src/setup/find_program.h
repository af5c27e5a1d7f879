#pragma once
// The program search shared by the prerequisite check and both installers.
//
// Threads: any; it reads only its arguments and file metadata.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/search_path.h"

namespace bc::setup {

// True when the path's metadata, links followed, can be read and says it is a
// regular file (not a folder, not a link to nothing).
bool is_program_file(const std::filesystem::path& path);

// Looks for the file `name` in each folder of `path_list` (split by `style`)
// in order, then in home/.local/bin when `home` is given, and gives the first
// candidate that is a regular file. No path list means no folders from it;
// a candidate whose metadata cannot be read is passed over.
std::optional<std::filesystem::path> find_program(
    std::string_view name, const std::optional<std::string>& path_list,
    const std::optional<std::filesystem::path>& home,
    proc::PathListStyle style = proc::kNativePathListStyle);

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env_var(const char* name);

}  // namespace bc::setup
