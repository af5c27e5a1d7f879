/*
 * Reads a whole file into memory, refusing one above a byte limit. Opening goes through
 * open_regular_file, so nothing at the path gives an empty optional and anything but a regular
 * file is an error; the size fstat reports is checked before reading and the bytes are counted
 * again as they arrive.
 */
#include "support/small_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/regular_file.h"

namespace bc {

namespace {

std::string why(const std::filesystem::path& path, const std::string& reason) {
    return path.string() + " " + reason;
}

}  // namespace

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                   std::size_t limit) {
    auto opened = open_regular_file(path, OpenFor::Reading);
    if (!opened) return fail(opened.error());
    if (!*opened) return std::optional<std::string>();
    // Borrowed: `opened` still holds the Fd for the whole read.
    const int fd = (*opened)->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(
            why(path, std::string("could not be read: ") + std::generic_category().message(errno)));
    // Checked before any read: with a limit of 1024, a 1025-byte file fails at once; a limit of
    // zero takes only an empty file.
    if (static_cast<unsigned long long>(st.st_size) > limit)
        return fail(why(path, "is larger than " + std::to_string(limit) + " bytes"));
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return fail(why(
                path, std::string("could not be read: ") + std::generic_category().message(errno)));
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (bytes.size() > limit)
            return fail(why(path, "is larger than " + std::to_string(limit) + " bytes"));
    }
    // A file that shrank while read just yields fewer bytes; the loop ends at the first
    // zero-length read.
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace bc
