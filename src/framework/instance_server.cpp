// The first instance's end of the single-instance socket (the protocol is in
// instance_protocol.h): one thread that accepts the same user's peers on
// each socket the instance listens on and reads each one's message on its
// own; a start read whole waits for the program to take it, unless its
// sender withdraws it first.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <utility>

#include "framework/instance_socket.h"
#include "framework/single_instance.h"

namespace bc::fw {

namespace {

using Steady = std::chrono::steady_clock;

struct Peer {
    int fd;
    Steady::time_point deadline;
    std::string message;
    std::string after;  // what came after the message's end
};

// Reads what the peer has ready: More while its message is not whole, Whole
// once it ended its message or its connection, Drop when it went over the
// cap or reading failed.
enum class Read { More, Whole, Drop };

Read read_ready(Peer& peer) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // A sender that closed without reading our answer resets the
        // connection once all it sent has been read: its message is whole.
        if (n < 0 && errno == ECONNRESET) return Read::Whole;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Drop;
        if (n == 0) return Read::Whole;
        const size_t searched = peer.message.size();
        peer.message.append(buffer, static_cast<size_t>(n));
        if (const auto end = peer.message.find(kMessageEnd, searched); end != std::string::npos) {
            peer.after = peer.message.substr(end + 1);
            peer.message.resize(end);
            return peer.message.size() > kMaxSecondStartBytes ? Read::Drop : Read::Whole;
        }
        if (peer.message.size() > kMaxSecondStartBytes) return Read::Drop;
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

void answer(int peer, Answer word) {
    const char byte = static_cast<char>(word);
    (void)!send(peer, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// What a peer sent after its whole message withdraws it.
Answer withdrawn_by(char byte) {
    return byte == kWithdraw ? Answer::Withdrawn : Answer::Refused;
}

}  // namespace

// The peers of starts read whole, by number, until the program takes each
// start, its sender withdraws it or the instance gives them all back. A
// TakeStart may outlive the server: it holds this record, not the server.
struct InstanceServer::Waiting {
    struct Entry {
        int fd;
        bool open;  // the sender may still send: the server watches for a withdrawal
    };
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Entry> peers;

    // Whatever the sender sent after its message is read here, under the
    // lock, so a start withdrawn before it is taken is never taken.
    bool take(std::uint64_t number) {
        std::lock_guard lock(mutex);
        auto peer = peers.find(number);
        if (peer == peers.end()) return false;
        char byte = 0;
        const bool withdrawn = recv(peer->second.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
        answer(peer->second.fd, withdrawn ? withdrawn_by(byte) : Answer::Taken);
        close(peer->second.fd);
        peers.erase(peer);
        return !withdrawn;
    }

    // The sender of a start not taken yet sent something or closed.
    void heard_from(std::uint64_t number) {
        std::lock_guard lock(mutex);
        auto peer = peers.find(number);
        if (peer == peers.end()) return;
        char byte = 0;
        const ssize_t n = recv(peer->second.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 1) {
            answer(peer->second.fd, withdrawn_by(byte));
            close(peer->second.fd);
            peers.erase(peer);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            peer->second.open = false;  // closed after sending: still taken
        }
    }

    std::vector<std::pair<std::uint64_t, int>> watched() {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::uint64_t, int>> open;
        for (const auto& [number, entry] : peers)
            if (entry.open) open.emplace_back(number, entry.fd);
        return open;
    }

    // Their peers see the connection end unanswered and go to the next instance.
    void give_back() {
        std::lock_guard lock(mutex);
        for (const auto& [number, entry] : peers) close(entry.fd);
        peers.clear();
    }
};

InstanceServer::InstanceServer(std::string address, int listen_fd, int lock_fd,
                               InstanceLimits limits)
    : m_address(std::move(address)),
      m_listen_fd(listen_fd),
      m_lock_fd(lock_fd),
      m_limits(limits),
      m_waiting(std::make_shared<Waiting>()) {
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    // A socket file can be removed under a running instance (a cleaner of
    // /tmp, an emptied runtime folder): an abstract socket beside it, named
    // second in the lock file, keeps the instance reachable.
    if (is_socket_file(m_address)) {
        const std::string file = std::filesystem::path(m_address).filename();
        auto name = abstract_address(file.substr(0, 60));
        auto fd = name ? listen_at(*name) : Result<int>(fail(name.error()));
        if (fd && write_addresses(m_lock_fd, {m_address, *name})) {
            m_abstract_fd = *fd;
        } else if (fd) {
            close(*fd);
        }
    }
    m_thread = std::thread([this] { serve(); });
}

InstanceServer::~InstanceServer() {
    stop();
    m_waiting->give_back();
    if (m_abstract_fd >= 0) close(m_abstract_fd);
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
    // Only the socket handed on is named: starts queued on the other one see
    // it reset, read the lock file again and find the handed one.
    if (m_abstract_fd >= 0 && m_lock_fd >= 0) (void)!write_addresses(m_lock_fd, {m_address});
    if (m_abstract_fd >= 0) close(std::exchange(m_abstract_fd, -1));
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
    if (m_abstract_fd >= 0) close(std::exchange(m_abstract_fd, -1));
    write_ending_mark(m_lock_fd);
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
        m_waiting->peers.emplace(number, Waiting::Entry{peer, true});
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
    std::vector<pollfd> polled;
    auto finish_reading = [this](Peer& peer, Read outcome) {
        if (outcome == Read::Whole && !peer.after.empty()) {
            answer(peer.fd, withdrawn_by(peer.after.front()));
        } else if (outcome == Read::Whole) {
            if (auto start = decode_second_start(peer.message)) {
                await_taking(peer.fd, std::move(*start));
                return;
            }
            answer(peer.fd, Answer::Refused);
        } else {
            answer(peer.fd, Answer::Refused);
        }
        close(peer.fd);
    };
    auto accept_from = [this, &peers](int listen_fd) {
        while (peers.size() < m_limits.peers) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;  // EAGAIN, or out of descriptors: poll tells again
            if (!same_user(fd)) {
                close(fd);
                continue;
            }
            answer(fd, Answer::Heard);
            peers.push_back({fd, Steady::now() + m_limits.read, {}, {}});
        }
    };
    for (;;) {
        // The wake pipe, the listening sockets, the peers being read, then
        // the senders of starts waiting to be taken.
        const auto watched = m_waiting->watched();
        const bool room = peers.size() < m_limits.peers;
        polled.clear();
        polled.push_back({m_wake[0], POLLIN, 0});
        // A full house leaves new peers in the listen queue until one ends.
        polled.push_back({room ? m_listen_fd : -1, POLLIN, 0});
        polled.push_back({room ? m_abstract_fd : -1, POLLIN, 0});
        for (const auto& peer : peers) polled.push_back({peer.fd, POLLIN, 0});
        for (const auto& [number, fd] : watched) polled.push_back({fd, POLLIN, 0});
        const int ready = poll(polled.data(), polled.size(), poll_timeout(peers));
        if (ready < 0 && errno != EINTR) return;
        if (polled[0].revents) {  // stopping
            for (const auto& peer : peers) close(peer.fd);
            return;
        }

        // Peers first, so the indices still match the poll list.
        const auto now = Steady::now();
        const size_t first_watched = 3 + peers.size();
        std::vector<Peer> kept;
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            Read outcome = Read::More;
            if (ready > 0 && polled[i + 3].revents) outcome = read_ready(peer);
            if (outcome == Read::More && now >= peer.deadline) outcome = Read::Drop;
            if (outcome == Read::More) {
                kept.push_back(std::move(peer));
                continue;
            }
            finish_reading(peer, outcome);
        }
        peers = std::move(kept);
        for (size_t i = 0; ready > 0 && i < watched.size(); ++i)
            if (polled[first_watched + i].revents) m_waiting->heard_from(watched[i].first);

        if (ready > 0 && polled[1].revents) accept_from(m_listen_fd);
        if (ready > 0 && polled[2].revents) accept_from(m_abstract_fd);
    }
}

}  // namespace bc::fw
