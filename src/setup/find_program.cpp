/*
 * Locates a program by probing candidate paths in turn: each folder of a split search-path list,
 * then home/.local/bin, and returns the first candidate that is a regular file. env_var supplies
 * PATH-like inputs from the environment.
 */
#include "setup/find_program.h"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace bc::setup {

namespace fs = std::filesystem;

bool is_program_file(const fs::path& path) {
    std::error_code error;
    // The error_code overload makes an unreadable or dangling path count as "not a program"
    // instead of throwing.
    fs::file_status status = fs::status(path, error);
    return !error && status.type() == fs::file_type::regular;
}

std::optional<fs::path> find_program(std::string_view name,
                                     const std::optional<std::string>& path_list,
                                     const std::optional<fs::path>& home,
                                     proc::PathListStyle style) {
    std::vector<fs::path> folders;
    if (path_list) {
        for (const std::string& folder : proc::split_search_path(*path_list, style))
            folders.emplace_back(folder);
    }
    if (home) folders.push_back(*home / ".local" / "bin");

    for (const fs::path& folder : folders) {
        fs::path candidate = folder / fs::path(name);
        if (is_program_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace bc::setup
