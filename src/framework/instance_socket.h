#pragma once
// The socket addresses an instance listens on, in the text form its lock
// file keeps them: a socket file's absolute path, or "@" and an abstract
// socket's name; and the lock file that names them. Shared by the claim and
// the server.
#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/instance_protocol.h"
#include "support/result.h"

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

// A socket listening at `address`, replacing a socket file left there (the
// caller holds the lock, so no running instance owns that file); or why not.
// The socket does not block and closes on exec.
Result<int> listen_at(const std::string& address);

// An abstract address no one can take before we do: "@", `identifier`, "."
// and 128 random bits.
Result<std::string> abstract_address(const std::string& identifier);

// `size` bytes as lower-case hexadecimal digits.
std::string hex(const unsigned char* bytes, size_t size);

// What a holder's lock file says: where it listens, best first (none until
// it has written a whole line), or that it is ending.
struct HolderSays {
    std::vector<std::string> addresses;
    bool ending = false;
};
HolderSays holder_says(int lock_fd);

// Writes `addresses` into the lock file, one a line. The first line is
// written again in place, so a start never reads a lock file without it.
Result<> write_addresses(int lock_fd, const std::vector<std::string>& addresses);

// Marks the lock file with kEndingMark.
void write_ending_mark(int lock_fd);

}  // namespace bc::fw
