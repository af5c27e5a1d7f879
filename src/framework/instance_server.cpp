// The first instance's end of the single-instance socket: one thread that
// accepts the same user's peers and reads each one's message on its own; a
// start read whole waits for the program to take it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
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

void answer(int peer, char word) {
    (void)!send(peer, &word, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

// The peers of starts read whole, by number, until the program takes each
// start or the instance gives them all back. A TakeStart may outlive the
// server: it holds this record, not the server.
struct InstanceServer::Waiting {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, int> peers;

    bool take(std::uint64_t number) {
        std::lock_guard lock(mutex);
        auto peer = peers.find(number);
        if (peer == peers.end()) return false;
        answer(peer->second, kTaken);
        close(peer->second);
        peers.erase(peer);
        return true;
    }

    // Their peers see the connection end unanswered and go to the next instance.
    void give_back() {
        std::lock_guard lock(mutex);
        for (const auto& [number, peer] : peers) close(peer);
        peers.clear();
    }
};

InstanceServer::InstanceServer(std::string address, int listen_fd, int lock_fd)
    : m_address(std::move(address)),
      m_listen_fd(listen_fd),
      m_lock_fd(lock_fd),
      m_waiting(std::make_shared<Waiting>()) {
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { serve(); });
}

InstanceServer::~InstanceServer() {
    stop();
    m_waiting->give_back();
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
    std::lock_guard life(m_life_mutex);
    if (m_wake[1] >= 0) (void)!write(m_wake[1], "x", 1);
    if (m_thread.joinable()) m_thread.join();
}

HeldInstance InstanceServer::release() {
    stop();
    m_waiting->give_back();
    std::lock_guard life(m_life_mutex);
    return {std::exchange(m_listen_fd, -1), std::exchange(m_lock_fd, -1)};
}

void InstanceServer::stop_taking_starts() {
    stop();
    m_waiting->give_back();
    std::lock_guard life(m_life_mutex);
    if (m_lock_fd < 0 || m_listen_fd < 0) return;  // released, or done already
    // Starts queued unaccepted see their connection reset, find the mark and
    // wait for the lock; so do those that come later.
    if (is_socket_file(m_address)) unlink(m_address.c_str());
    close(std::exchange(m_listen_fd, -1));
    if (ftruncate(m_lock_fd, 0) == 0)
        (void)!pwrite(m_lock_fd, kEndingMark.data(), kEndingMark.size(), 0);
}

void InstanceServer::receive(OnStart on_start) {
    std::vector<std::pair<SecondStart, TakeStart>> undelivered;
    {
        std::lock_guard lock(m_mutex);
        m_on_start = std::move(on_start);
        undelivered = std::move(m_undelivered);
    }
    for (auto& [start, take] : undelivered) m_on_start(std::move(start), std::move(take));
}

void InstanceServer::await_taking(int peer, SecondStart start) {
    // On the server's thread, which every give_back follows.
    std::uint64_t number = 0;
    {
        std::lock_guard lock(m_waiting->mutex);
        number = m_waiting->next++;
        m_waiting->peers.emplace(number, peer);
    }
    deliver(std::move(start), [waiting = std::weak_ptr<Waiting>(m_waiting), number] {
        const auto held = waiting.lock();
        return held && held->take(number);
    });
}

void InstanceServer::deliver(SecondStart start, TakeStart take) {
    OnStart on_start;
    {
        std::lock_guard lock(m_mutex);
        if (!m_on_start) {
            m_undelivered.emplace_back(std::move(start), std::move(take));
            return;
        }
        on_start = m_on_start;
    }
    on_start(std::move(start), std::move(take));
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
            if (outcome == Read::Done) {
                if (auto start = decode_second_start(peer.message)) {
                    await_taking(peer.fd, std::move(*start));
                    continue;
                }
            }
            answer(peer.fd, kRefused);
            close(peer.fd);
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
                answer(fd, kHeard);
                peers.push_back({fd, Steady::now() + kReadDeadline, {}});
            }
        }
    }
}

}  // namespace bc::fw
