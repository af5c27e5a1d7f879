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

// What the instance answers a start on its socket: kHeard as soon as it has
// accepted the connection, then kTaken once the program has taken the start,
// or kRefused for a message it will not read. A connection that ends after
// kHeard without kTaken gave the start back: the instance is ending, or
// restarting into a program that will take it. (An instance of an earlier
// version answers nothing and ends the connection once it has read a start.)
inline constexpr char kHeard = '?';
inline constexpr char kTaken = 'y';
inline constexpr char kRefused = 'x';

// The lock file's content from the moment its holder takes no more starts
// until it ends: a start waits for the lock instead.
inline constexpr std::string_view kEndingMark = "ending\n";

}  // namespace bc::fw
