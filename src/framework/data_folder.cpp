/*
 * Builds the sentences shown to a user when the data folder or its instance lock cannot be made or
 * opened. data_folder_problem adds a fixed opening to what_is_wrong, which looks at what stands at
 * the path before it falls back on the error from making the folder. lock_open_problem chooses one
 * of three sentences from the errno values in LockOpenFailure. The helpers turn a uid into a user
 * name and quote names and paths, so the suggested shell commands can be pasted as they are.
 */
#include "framework/data_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/fd.h"

namespace bc::fw {

namespace {

// What is wrong with the folder, after "The data folder {folder} ".
std::string what_is_wrong(const std::filesystem::path& folder, const std::error_code& made) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // symlink_status looks at a link itself rather than its target, so a dangling or looping link
    // is told apart from a missing folder.
    const fs::file_status own = fs::symlink_status(folder, ec);
    if (fs::is_symlink(own)) {
        std::error_code followed;
        const fs::file_status target = fs::status(folder, followed);
        const fs::path to = fs::read_symlink(folder, ec);
        // ELOOP is tested before exists because a failed status also makes exists false, which
        // would wrongly report the target as missing.
        if (followed.value() == ELOOP) return "is a link that leads round in a loop";
        if (!fs::exists(target)) return "is a link to " + to.string() + ", which does not exist";
        if (!fs::is_directory(target)) return "is a link to " + to.string() + ", not to a folder";
    } else if (fs::exists(own) && !fs::is_directory(own)) {
        return std::string(fs::is_regular_file(own) ? "is a file, not a folder"
                                                    : "is not a folder") +
               ". Move it away or remove it, then start the program again";
    }
    // Also reached for a link to a real folder and for a path that does not exist: the error from
    // making it is then the only reason left.
    return "could not be made (" + made.message() + ")";
}

// A user's name, as the password database has it.
std::string user_name(uid_t uid) {
    // sysconf returns -1 when the system sets no limit, so 16384 bytes are used instead.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 with found still null when the uid has no entry, so all three checks
    // are needed; otherwise uid 1001 reads "user id 1001".
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        return found->pw_name;
    return "user id " + std::to_string(uid);
}

// `text` as one word of a shell command.
std::string shell_word(const std::string& text) {
    // Text made only of these characters stays unquoted, such as /home/ann/.local; anything else,
    // including empty text, is wrapped in single quotes.
    if (!text.empty() &&
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789/._-+@%=:,") == std::string::npos)
        return text;
    std::string quoted = "'";
    // A single quote ends the quoting, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// How the user of this start takes the data folder back, or goes round it.
std::string take_the_folder_back(const std::filesystem::path& folder, uid_t self) {
    return "Give the data folder back to your user (sudo chown -R " + shell_word(user_name(self)) +
           " " + shell_word(folder.string()) +
           "), or start the program with XDG_DATA_HOME set to a folder of your own.";
}

}  // namespace

std::string data_folder_problem(const std::filesystem::path& folder, const std::error_code& made) {
    return "The data folder " + folder.string() + " " + what_is_wrong(folder, made) + ".";
}

std::string lock_open_problem(const std::filesystem::path& lock, const LockOpenFailure& failure) {
    const std::filesystem::path folder = lock.parent_path();
    // EACCES or EROFS from the creating open means the folder itself refuses new files.
    const bool not_writable = failure.made == EACCES || failure.made == EROFS;
    // Only a known owner who differs from this start's user counts, so an unknown owner gets the
    // advice for the user's own folder.
    const bool others = failure.owner && *failure.owner != failure.self;
    // A fresh data folder that cannot be written: the file was never made,
    // and the read-only open's "No such file" is not why.
    if (not_writable && failure.opened == ENOENT) {
        std::string sentence = "The data folder " + folder.string();
        if (others) sentence += " belongs to another user (" + user_name(*failure.owner) + ") and";
        sentence += " cannot be written (" + proc::os_error_text(failure.made) +
                    "), so the instance lock " + lock.filename().string() +
                    " cannot be made in it. ";
        if (others) return sentence + take_the_folder_back(folder, failure.self);
        if (failure.made == EROFS)
            return sentence +
                   "Start the program with XDG_DATA_HOME set to a folder on a file system that "
                   "can be written.";
        return sentence + "Make it writable for your user (chmod u+w " +
               shell_word(folder.string()) +
               "), or start the program with XDG_DATA_HOME set to a folder you can write.";
    }
    // The read-only open's error wins when that open was tried, because it says why an existing
    // lock could not be used.
    const int error = failure.opened != 0 ? failure.opened : failure.made;
    // Permission errors on a lock owned by another user get the ownership advice; every other
    // error gets the plain sentence below.
    if (others && (error == EACCES || error == EPERM))
        return "The instance lock " + lock.string() + " belongs to another user (" +
               user_name(*failure.owner) + "), so this start cannot open it (" +
               proc::os_error_text(error) +
               "); the program was started on this data folder as that user, or the folder is "
               "shared with them. " +
               take_the_folder_back(folder, failure.self);
    return "The instance lock " + lock.string() +
           " could not be opened: " + proc::os_error_text(error) + ".";
}

}  // namespace bc::fw
