#pragma once
// A raw client of a Unix stream socket, for tests that speak to the single
// instance without its own client.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace bc::test {

// A connected descriptor, or -1.
inline int raw_connect(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes` and waits for the other end to close; false when it could
// not connect.
inline bool raw_send(const std::filesystem::path& socket, const std::string& bytes) {
    const int fd = raw_connect(socket);
    if (fd < 0) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char ignored[16];
    while (::read(fd, ignored, sizeof ignored) > 0) {
    }
    ::close(fd);
    return true;
}

}  // namespace bc::test
