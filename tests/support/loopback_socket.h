#pragma once
// A TCP socket on a free port of the loopback interface, for tests that play
// a server by hand: one that writes raw bytes, or one that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace bc::test {

// Binds the TCP socket `fd` to loopback port `port` (0: a free one), listens
// on it when `listening`, and gives the port.
inline int bind_loopback(int fd, bool listening = true, std::uint16_t port = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return ntohs(address.sin_port);
}

}  // namespace bc::test
