// The first instance's end of the single-instance socket: one thread that
// accepts the same user's peers and reads each one's message on its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "framework/instance_socket.h"
#include "framework/single_instance.h"

namespace bc::fw {

namespace {

using Steady = std::chrono::steady_clock;

// Time a connected peer gets to deliver its whole message.
constexpr auto kReadDeadline = std::chrono::milliseconds(3000);
// Peers served at once; more wait in the listen queue.
constexpr size_t kMaxPeers = 32;

struct Peer {
    int fd;
    Steady::time_point deadline;
    std::string message;
};

// Reads what the peer has ready: More while it may send more, Done when it
// closed its end, Drop when it went over the cap or reading failed.
enum class Read { More, Done, Drop };

Read read_ready(Peer& peer) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Drop;
        if (n == 0) return Read::Done;
        if (peer.message.size() + static_cast<size_t>(n) > kMaxSecondStartBytes) return Read::Drop;
        peer.message.append(buffer, static_cast<size_t>(n));
    }
}

// Milliseconds until the first peer's deadline; -1 (no limit) without peers.
int poll_timeout(const std::vector<Peer>& peers) {
    if (peers.empty()) return -1;
    auto first = std::min_element(peers.begin(), peers.end(), [](auto& a, auto& b) {
                     return a.deadline < b.deadline;
                 })->deadline;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(first - Steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

}  // namespace

InstanceServer::InstanceServer(std::string address, int listen_fd, int lock_fd)
    : m_address(std::move(address)), m_listen_fd(listen_fd), m_lock_fd(lock_fd) {
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { serve(); });
}

InstanceServer::~InstanceServer() {
    stop();
    if (m_lock_fd >= 0) {
        // The socket and the address go while the lock is still held, so
        // they are never those of an instance that started after this one.
        if (is_socket_file(m_address)) unlink(m_address.c_str());
        (void)!ftruncate(m_lock_fd, 0);
        close(m_listen_fd);
        close(m_lock_fd);
    }
    if (m_wake[0] >= 0) close(m_wake[0]);
    if (m_wake[1] >= 0) close(m_wake[1]);
}

void InstanceServer::stop() {
    if (m_wake[1] >= 0) (void)!write(m_wake[1], "x", 1);
    if (m_thread.joinable()) m_thread.join();
}

HeldInstance InstanceServer::release() {
    stop();
    return {std::exchange(m_listen_fd, -1), std::exchange(m_lock_fd, -1)};
}

void InstanceServer::receive(OnStart on_start) {
    std::vector<SecondStart> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_on_start = std::move(on_start);
        waiting = std::move(m_waiting);
    }
    for (auto& start : waiting) m_on_start(std::move(start));
}

void InstanceServer::deliver(SecondStart start) {
    OnStart on_start;
    {
        std::lock_guard lock(m_mutex);
        if (!m_on_start) {
            m_waiting.push_back(std::move(start));
            return;
        }
        on_start = m_on_start;
    }
    on_start(std::move(start));
}

void InstanceServer::serve() {
    std::vector<Peer> peers;
    std::vector<pollfd> waiting;
    for (;;) {
        waiting.clear();
        waiting.push_back({m_wake[0], POLLIN, 0});
        // A full house leaves new peers in the listen queue until one ends.
        waiting.push_back({peers.size() < kMaxPeers ? m_listen_fd : -1, POLLIN, 0});
        for (const auto& peer : peers) waiting.push_back({peer.fd, POLLIN, 0});
        const int ready = poll(waiting.data(), waiting.size(), poll_timeout(peers));
        if (ready < 0 && errno != EINTR) return;
        if (waiting[0].revents) {  // stopping
            for (const auto& peer : peers) close(peer.fd);
            return;
        }

        // Peers first, so the indices still match the poll list.
        const auto now = Steady::now();
        std::vector<Peer> kept;
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            Read outcome = Read::More;
            if (ready > 0 && waiting[i + 2].revents) outcome = read_ready(peer);
            if (outcome == Read::More && now >= peer.deadline) outcome = Read::Drop;
            if (outcome == Read::More) {
                kept.push_back(std::move(peer));
                continue;
            }
            close(peer.fd);
            if (outcome == Read::Done) {
                if (auto start = decode_second_start(peer.message)) deliver(std::move(*start));
            }
        }
        peers = std::move(kept);

        if (ready > 0 && waiting[1].revents) {
            while (peers.size() < kMaxPeers) {
                const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;  // EAGAIN, or out of descriptors: poll tells again
                if (!same_user(fd)) {
                    close(fd);
                    continue;
                }
                peers.push_back({fd, Steady::now() + kReadDeadline, {}});
            }
        }
    }
}

}  // namespace bc::fw
