/*
 * Closes owned descriptors, and writes a buffer fully by retrying interrupted and short writes.
 */
#include "support/fd.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace bc::proc {

std::string os_error_text(int err) {
    return std::system_category().message(err);
}

void Fd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        // A write that takes nothing and reports no error would otherwise loop forever.
        if (written == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace bc::proc
