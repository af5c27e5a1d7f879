#include "support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace bc {

namespace {

std::string error_text(int error) {
    return std::generic_category().message(error);
}

}  // namespace

std::string not_regular_file(const std::filesystem::path& path, unsigned mode) {
    const char* kind = S_ISDIR(mode)                    ? " but a folder"
                       : S_ISFIFO(mode)                 ? " but a FIFO"
                       : S_ISSOCK(mode)                 ? " but a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? " but a device"
                                                        : "";
    return path.string() + " is not a regular file" + kind;
}

Result<std::optional<proc::Fd>> open_regular_file(const std::filesystem::path& path, OpenFor how) {
    // Only a regular file is opened at all: opening a device can act on it
    // (a tape rewinds, a terminal takes the program as its own). Found
    // otherwise between this look and the open, it is refused below.
    struct stat before {};
    const bool linked = ::lstat(path.c_str(), &before) == 0 && S_ISLNK(before.st_mode);
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode))
        return fail(not_regular_file(path, before.st_mode));
    // O_NONBLOCK: opening a FIFO waits for its other end otherwise, and
    // nothing would ever come. It is taken off again once the file is known
    // to be regular. A link is followed only to a file that exists: created
    // through a link that leads nowhere, the file would appear wherever the
    // link points.
    const int create = linked ? 0 : O_CREAT;
    const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                      (how == OpenFor::Reading ? O_RDONLY : O_WRONLY | O_APPEND | create);
    proc::Fd fd(::open(path.c_str(), flags, 0600));
    if (!fd) {
        const int error = errno;
        struct stat link {};
        const bool found = ::lstat(path.c_str(), &link) == 0;
        if (error == ENOENT && found && S_ISLNK(link.st_mode)) {
            std::error_code ignored;
            return fail(path.string() + " is a link to " +
                        std::filesystem::read_symlink(path, ignored).string() +
                        ", which does not exist");
        }
        if (error == ENOENT) return std::optional<proc::Fd>();
        // A folder, a FIFO without a reader or a socket refuses a writer:
        // what stands there says more than the error.
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
            return fail(not_regular_file(path, target.st_mode));
        return fail(path.string() + " could not be opened: " + error_text(error));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(path.string() + " could not be read: " + error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(not_regular_file(path, st.st_mode));
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return fail(path.string() + " could not be opened: " + error_text(errno));
    return std::optional<proc::Fd>(std::move(fd));
}

}  // namespace bc
