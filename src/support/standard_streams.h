#pragma once
// The three standard streams of a program that was started with some of them
// closed (a desktop session's starter, a service manager, `prog <&- 2>&-`).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bc::proc {

// Ties each closed standard stream to the null device. Left closed, its
// number would go to the next file or socket the program opens, and a
// diagnostic meant for standard error, or a descriptor taken for a standard
// stream, would land in that. To be called first thing in main().
inline void open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lower streams are open by now, so this takes the number `fd`.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            (void)::dup2(null, fd);
            ::close(null);
        }
    }
}

}  // namespace bc::proc
