#pragma once
// The socket addresses an instance listens on, in the text form its lock
// file keeps them: a socket file's absolute path, or "@" and an abstract
// socket's name. Shared by the claim and the server.
#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

namespace bc::fw {

struct SocketAddress {
    sockaddr_un raw{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&raw); }
};

// None when the text is neither form or does not fit a socket address.
std::optional<SocketAddress> socket_address(std::string_view address);

// The address `fd` is bound at, in the text form; empty when it has none.
std::string bound_address(int fd);

inline bool is_socket_file(std::string_view address) {
    return !address.empty() && address.front() == '/';
}

// The peer of a connected socket runs as this process's user.
bool same_user(int fd);

}  // namespace bc::fw
