#include "framework/instance_socket.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace bc::fw {

std::optional<SocketAddress> socket_address(std::string_view address) {
    SocketAddress socket;
    socket.raw.sun_family = AF_UNIX;
    if (address.size() < 2 || address.find('\0') != std::string_view::npos) return std::nullopt;
    if (address.front() == '@') {
        // An abstract name: a NUL first, and exactly the name's bytes after it.
        const std::string_view name = address.substr(1);
        if (name.size() + 1 > sizeof socket.raw.sun_path) return std::nullopt;
        std::memcpy(socket.raw.sun_path + 1, name.data(), name.size());
        socket.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return socket;
    }
    if (address.front() != '/' || address.size() >= sizeof socket.raw.sun_path) return std::nullopt;
    std::memcpy(socket.raw.sun_path, address.data(), address.size());
    socket.length = sizeof socket.raw;
    return socket;
}

std::string bound_address(int fd) {
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) || bound.sun_family != AF_UNIX)
        return {};
    const size_t size = length - offsetof(sockaddr_un, sun_path);
    if (bound.sun_path[0] == '\0') return "@" + std::string(bound.sun_path + 1, size - 1);
    return std::string(bound.sun_path, strnlen(bound.sun_path, size));
}

bool same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == getuid();
}

}  // namespace bc::fw
