// Loopback ports: whether one is free, and one the system picks.
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "support/fd.h"

namespace bc::proc {

namespace {

// A listening socket on 127.0.0.1 at `port` (0: the system picks).
Result<Fd> bind_loopback(std::uint16_t port) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return fail(os_error_text(errno));
    // As a server binds: a port that only has connections in TIME_WAIT left is
    // free for the service.
    int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(sock.get(), 1) != 0) {
        return fail(os_error_text(errno));
    }
    return sock;
}

}  // namespace

bool port_free(std::uint16_t port) {
    // Port 0 asks the system for any port; it is never one to serve on.
    return port != 0 && bind_loopback(port).has_value();
}

Result<std::uint16_t> free_port() {
    auto sock = bind_loopback(0);
    if (!sock) return fail(sock.error());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(os_error_text(errno));
    }
    return ntohs(address.sin_port);
}

}  // namespace bc::proc
