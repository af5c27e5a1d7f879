#include "framework/data_folder.h"

#include <cerrno>

namespace bc::fw {

namespace {

// What is wrong with the folder, after "The data folder {folder} ".
std::string what_is_wrong(const std::filesystem::path& folder, const std::error_code& made) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(folder, ec);
    if (fs::is_symlink(own)) {
        std::error_code followed;
        const fs::file_status target = fs::status(folder, followed);
        const fs::path to = fs::read_symlink(folder, ec);
        if (followed.value() == ELOOP) return "is a link that leads round in a loop";
        if (!fs::exists(target)) return "is a link to " + to.string() + ", which does not exist";
        if (!fs::is_directory(target)) return "is a link to " + to.string() + ", not to a folder";
    } else if (fs::exists(own) && !fs::is_directory(own)) {
        return fs::is_regular_file(own) ? "is a file, not a folder" : "is not a folder";
    }
    return "could not be made (" + made.message() + ")";
}

}  // namespace

std::string data_folder_problem(const std::filesystem::path& folder, const std::error_code& made) {
    return "The data folder " + folder.string() + " " + what_is_wrong(folder, made) + ".";
}

}  // namespace bc::fw
