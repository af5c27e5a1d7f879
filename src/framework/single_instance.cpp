#include "framework/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace bc::fw {

namespace {

// Time a connected peer gets to deliver its whole message.
constexpr int kReadDeadlineMs = 3000;
constexpr int kWriteTimeoutSec = 5;

socklen_t abstract_address(const std::string& name, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t length = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

std::string errno_text(int error) {
    return std::strerror(error);
}

bool same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == getuid();
}

// Reads until the peer closes its end; none when the message passes the cap,
// the deadline passes or reading fails.
std::optional<std::string> read_message(int fd) {
    std::string message;
    char buffer[8192];
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadDeadlineMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return message;
        if (message.size() + static_cast<size_t>(n) > kMaxSecondStartBytes) return std::nullopt;
        message.append(buffer, static_cast<size_t>(n));
    }
}

enum class Delivery { Sent, NoListener, OtherUser, Refused };

struct DeliveryResult {
    Delivery outcome;
    std::string text;
};

DeliveryResult deliver(const std::string& name, const std::string& message) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {Delivery::NoListener,
                "The instance socket could not be made: " + errno_text(errno) + "."};
    sockaddr_un address;
    const socklen_t length = abstract_address(name, address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const int error = errno;
        close(fd);
        return {Delivery::NoListener, "No instance listens: " + errno_text(error) + "."};
    }
    if (!same_user(fd)) {
        close(fd);
        return {Delivery::OtherUser, "The instance socket belongs to another user."};
    }
    timeval timeout{kWriteTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EPIPE;
            close(fd);
            return {Delivery::Refused,
                    "The running instance did not take the message: " + errno_text(error) + "."};
        }
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
    return {Delivery::Sent, {}};
}

// A listening socket bound to the name, or the errno of the failure.
std::pair<int, int> bind_listener(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, errno};
    sockaddr_un address;
    const socklen_t length = abstract_address(name, address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0) {
        const int error = errno;
        close(fd);
        return {-1, error};
    }
    return {fd, 0};
}

}  // namespace

std::string instance_socket_name(const std::string& identifier, uid_t uid,
                                 const std::string& data_dir) {
    // FNV-1a: stable across runs and builds, which std::hash need not be.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : data_dir) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return identifier + ".instance." + std::to_string(uid) + "." + hex;
}

Result<int> InstanceServer::bind_name(const std::string& name) {
    auto [fd, error] = bind_listener(name);
    if (fd < 0) return fail("The instance socket could not listen: " + errno_text(error) + ".");
    return fd;
}

InstanceServer::InstanceServer(int fd, OnStart on_start)
    : m_fd(fd), m_on_start(std::move(on_start)) {
    m_thread = std::thread([this] { serve(); });
}

InstanceServer::~InstanceServer() {
    m_stopping = true;
    // Wakes the accept below; the thread then sees m_stopping and ends.
    shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    close(m_fd);
}

void InstanceServer::serve() {
    while (!m_stopping) {
        const int peer = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno == EMFILE || errno == ENFILE) usleep(100 * 1000);
                continue;
            }
            return;
        }
        std::optional<SecondStart> start;
        if (same_user(peer)) {
            if (auto message = read_message(peer)) start = decode_second_start(*message);
        }
        close(peer);
        if (start && !m_stopping) m_on_start(std::move(*start));
    }
}

Result<> send_to_instance(const std::string& name, const std::string& message) {
    auto result = deliver(name, message);
    if (result.outcome != Delivery::Sent) return fail(result.text);
    return {};
}

InstanceClaim claim_instance(const std::string& name, const SecondStart& start,
                             InstanceServer::OnStart on_start) {
    const std::string message = encode_second_start(start);
    InstanceClaim claim;
    // A first instance that is just starting (bound, not yet listening) or
    // just ending refuses connections for a moment: try a few times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto [fd, error] = bind_listener(name);
        if (fd >= 0) {
            claim.role = InstanceClaim::Role::First;
            claim.server = std::make_unique<InstanceServer>(fd, std::move(on_start));
            return claim;
        }
        if (error != EADDRINUSE) {
            claim.problem = "The instance socket could not listen: " + errno_text(error) + ".";
            return claim;
        }
        auto result = deliver(name, message);
        switch (result.outcome) {
            case Delivery::Sent:
                claim.role = InstanceClaim::Role::HandedOver;
                return claim;
            case Delivery::Refused:
                // An instance of ours listens but did not take the message
                // (too large, or it is ending): this start is still a second one.
                claim.role = InstanceClaim::Role::HandedOver;
                claim.problem = result.text;
                return claim;
            case Delivery::OtherUser:
                claim.problem = result.text;
                return claim;
            case Delivery::NoListener:
                claim.problem = result.text;
                usleep(50 * 1000);
                break;
        }
    }
    return claim;
}

}  // namespace bc::fw
