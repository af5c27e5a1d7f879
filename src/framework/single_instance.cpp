#include "framework/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace bc::fw {

namespace {

using Steady = std::chrono::steady_clock;

// Time a connected peer gets to deliver its whole message.
constexpr auto kReadDeadline = std::chrono::milliseconds(3000);
constexpr int kWriteTimeoutSec = 5;
// Peers served at once; more wait in the listen queue.
constexpr size_t kMaxPeers = 32;
// How long a start waits for a first instance that holds the lock but does
// not listen yet (it is between the two, or ending).
constexpr auto kClaimPatience = std::chrono::milliseconds(2000);

std::string errno_text(int error) {
    return std::strerror(error);
}

bool same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == getuid();
}

// False when the path does not fit a socket address.
bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

Result<> private_folder(const std::filesystem::path& folder) {
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0)
        return fail("The folder " + folder.string() + " cannot be used: " + errno_text(errno) +
                    ".");
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0)
        return fail("The folder " + folder.string() +
                    " is not a folder of this user closed to everyone else.");
    return {};
}

enum class Delivery { Sent, NoListener, OtherUser, Refused };

struct DeliveryResult {
    Delivery outcome;
    std::string text;
};

DeliveryResult deliver(const std::filesystem::path& socket_path, const std::string& message) {
    sockaddr_un address;
    if (!socket_address(socket_path, address))
        return {Delivery::NoListener, "The instance socket's path is too long."};
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {Delivery::NoListener,
                "The instance socket could not be made: " + errno_text(errno) + "."};
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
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

// A socket listening at the path, replacing whatever file was left there;
// the caller holds the lock, so no running instance owns that file.
Result<int> listen_at(const std::filesystem::path& socket_path) {
    sockaddr_un address;
    if (!socket_address(socket_path, address))
        return fail("The instance socket's path is too long: " + socket_path.string() + ".");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("The instance socket could not be made: " + errno_text(errno) + ".");
    if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        close(fd);
        return fail("The old instance socket could not be removed: " + errno_text(error) + ".");
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        const int error = errno;
        close(fd);
        return fail("The instance socket could not listen: " + errno_text(error) + ".");
    }
    return fd;
}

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

// "<a>,<b>": two decimal descriptor numbers above the standard streams,
// nothing else.
std::optional<HeldInstance> parse_handed(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits) -> std::optional<int> {
        if (digits.empty() || digits.size() > 9) return std::nullopt;
        int value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value <= STDERR_FILENO) return std::nullopt;
        return value;
    };
    const auto listen_fd = number(text.substr(0, comma));
    const auto lock_fd = number(text.substr(comma + 1));
    if (!listen_fd || !lock_fd || *listen_fd == *lock_fd) return std::nullopt;
    return HeldInstance{*listen_fd, *lock_fd};
}

Result<> check_listening(int fd, const std::filesystem::path& socket) {
    const std::string which = "descriptor " + std::to_string(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0) return fail(which + " is not open");
    auto option = [fd](int name) {
        int value = -1;
        socklen_t size = sizeof value;
        return getsockopt(fd, SOL_SOCKET, name, &value, &size) == 0 ? value : -1;
    };
    const bool listening = S_ISSOCK(info.st_mode) && option(SO_DOMAIN) == AF_UNIX &&
                           option(SO_TYPE) == SOCK_STREAM && option(SO_ACCEPTCONN) == 1;
    if (!listening) return fail(which + " is not a listening Unix stream socket");
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) ||
        std::string_view(bound.sun_path, strnlen(bound.sun_path, sizeof bound.sun_path)) !=
            socket.native())
        return fail(which + " is not bound at " + socket.string());
    return {};
}

Result<> check_lock(int fd, const std::filesystem::path& lock_path) {
    const std::string which = "descriptor " + std::to_string(fd);
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) != 0) return fail(which + " is not open");
    if (!S_ISREG(held.st_mode) || lstat(lock_path.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return fail(which + " is not the lock file " + lock_path.string());
    // Taking the lock again through the same open file is a no-op for its
    // holder and fails for anyone else.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail("the lock is held by another process");
    return {};
}

// Served by this process alone: the listening socket does not block the
// server's accept loop, and neither crosses into programs it starts.
Result<> serve_privately(const HeldInstance& held) {
    const int flags = fcntl(held.listen_fd, F_GETFL);
    if (flags < 0 || fcntl(held.listen_fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(held.listen_fd, F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(held.lock_fd, F_SETFD, FD_CLOEXEC) != 0)
        return fail(errno_text(errno));
    return {};
}

std::string hex64(uint64_t value) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
    return hex;
}

}  // namespace

Result<std::filesystem::path> instance_folder(const char* runtime_dir,
                                              const std::string& identifier) {
    if (runtime_dir && runtime_dir[0] == '/' && private_folder(runtime_dir)) return runtime_dir;
    const std::filesystem::path own =
        "/tmp/" + identifier + "-" + std::to_string(static_cast<unsigned long>(getuid()));
    if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("The folder " + own.string() + " could not be made: " + errno_text(errno) +
                    ".");
    if (auto checked = private_folder(own); !checked) return fail(checked.error());
    return own;
}

std::string instance_socket_file(const std::string& identifier,
                                 const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(data_dir, ec);
    if (ec) canonical = data_dir.lexically_normal();
    std::string text = canonical.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // FNV-1a: stable across runs and builds, which std::hash need not be.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return identifier + "." + hex64(hash) + ".socket";
}

Result<std::string> hand_on(const HeldInstance& held) {
    for (int fd : {held.listen_fd, held.lock_fd}) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0)
            return fail("The instance's descriptor " + std::to_string(fd) +
                        " cannot be handed on: " + errno_text(errno) + ".");
    }
    return std::to_string(held.listen_fd) + "," + std::to_string(held.lock_fd);
}

Result<std::unique_ptr<InstanceServer>> adopt_instance(std::string_view handed,
                                                       const std::filesystem::path& socket) {
    const auto held = parse_handed(handed);
    if (!held)
        return fail("The handed-over instance \"" + std::string(handed) +
                    "\" does not name two descriptors.");
    Result<> checked = check_listening(held->listen_fd, socket);
    if (checked) checked = check_lock(held->lock_fd, socket.string() + ".lock");
    if (checked) checked = serve_privately(*held);
    if (!checked) {
        // Whatever they are, they were meant for this claim only; the lock
        // in particular would keep this program from claiming by itself.
        close(held->listen_fd);
        close(held->lock_fd);
        return fail("The handed-over instance cannot be used: " + checked.error() + ".");
    }
    return std::make_unique<InstanceServer>(socket, held->listen_fd, held->lock_fd);
}

InstanceServer::InstanceServer(std::filesystem::path socket, int listen_fd, int lock_fd)
    : m_socket(std::move(socket)), m_listen_fd(listen_fd), m_lock_fd(lock_fd) {
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { serve(); });
}

InstanceServer::~InstanceServer() {
    if (m_wake[1] >= 0) (void)!write(m_wake[1], "x", 1);
    if (m_thread.joinable()) m_thread.join();
    // The socket goes while the lock is still held, so it never removes the
    // socket of an instance that started after this one.
    unlink(m_socket.c_str());
    close(m_listen_fd);
    close(m_lock_fd);
    if (m_wake[0] >= 0) close(m_wake[0]);
    if (m_wake[1] >= 0) close(m_wake[1]);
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
        int timeout = -1;
        if (!peers.empty()) {
            auto first = std::min_element(peers.begin(), peers.end(), [](auto& a, auto& b) {
                             return a.deadline < b.deadline;
                         })->deadline;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Steady::now())
                            .count();
            timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
        }
        const int ready = poll(waiting.data(), waiting.size(), timeout);
        if (ready < 0 && errno != EINTR) return;
        if (waiting[0].revents) return;  // stopping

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

InstanceClaim claim_instance(const std::filesystem::path& socket, const SecondStart& start,
                             Serve serve) {
    InstanceClaim claim;
    std::string message = encode_second_start(start);
    bool trimmed = false;
    if (message.size() > kMaxSecondStartBytes) {
        // The running instance still learns that the user started the
        // program again, and raises its window.
        SecondStart plain{{}, start.cwd, start.activation_token};
        if (!start.args.empty()) plain.args.push_back(start.args.front());
        claim.problem = "The arguments are too large to hand over (" +
                        std::to_string(message.size()) + " bytes, at most " +
                        std::to_string(kMaxSecondStartBytes) +
                        "); the running instance only shows its window.";
        message = encode_second_start(plain);
        if (message.size() > kMaxSecondStartBytes) message = encode_second_start({});
        trimmed = true;
    }
    const std::filesystem::path lock_path = socket.string() + ".lock";
    const auto give_up = Steady::now() + kClaimPatience;
    for (;;) {
        const int lock_fd =
            open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd < 0) {
            const int error = errno;
            struct stat named {};
            const bool link = lstat(lock_path.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
            claim.problem = "The instance lock " + lock_path.string() +
                            (link ? " is a symbolic link, which is not followed."
                                  : " could not be opened: " + errno_text(error) + ".");
            return claim;
        }
        // Whatever else stands there (a FIFO, a device) could be locked too,
        // but it is no lock file that a later start would find again.
        struct stat held {};
        if (fstat(lock_fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(lock_fd);
            claim.problem = "The instance lock " + lock_path.string() + " is not a regular file.";
            return claim;
        }
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            auto listening = listen_at(socket);
            if (!listening) {
                close(lock_fd);
                claim.problem = listening.error();
                return claim;
            }
            claim.role = InstanceClaim::Role::First;
            claim.problem.clear();
            if (serve == Serve::Later)
                claim.held = {*listening, lock_fd};
            else
                claim.server = std::make_unique<InstanceServer>(socket, *listening, lock_fd);
            return claim;
        }
        if (errno != EWOULDBLOCK) {
            claim.problem = "The instance lock " + lock_path.string() +
                            " could not be taken: " + errno_text(errno) + ".";
            close(lock_fd);
            return claim;
        }
        close(lock_fd);

        auto result = deliver(socket, message);
        switch (result.outcome) {
            case Delivery::Sent:
                claim.role = InstanceClaim::Role::HandedOver;
                claim.exit_code = trimmed ? 1 : 0;
                return claim;
            case Delivery::Refused:
                claim.role = InstanceClaim::Role::HandedOver;
                claim.exit_code = 1;
                claim.problem = result.text;
                return claim;
            case Delivery::OtherUser:
                claim.problem = result.text;
                return claim;
            case Delivery::NoListener:
                // The lock says an instance runs; a second full one on the
                // same data folder would be worse than this start failing.
                if (Steady::now() >= give_up) {
                    claim.role = InstanceClaim::Role::HandedOver;
                    claim.exit_code = 1;
                    claim.problem = "The running instance does not answer. " + result.text;
                    return claim;
                }
                usleep(10 * 1000);
                break;
        }
    }
}

}  // namespace bc::fw
