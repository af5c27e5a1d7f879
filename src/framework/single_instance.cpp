#include "framework/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "framework/data_folder.h"
#include "framework/instance_socket.h"

namespace bc::fw {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kWriteTimeoutSec = 5;
// How long a start waits for the instance to take what it handed over: the
// instance takes it on its event loop, which may be busy for a while.
constexpr int kAnswerTimeoutSec = 30;
// How long a start waits for an instance that holds the lock but cannot be
// reached yet (it is between taking the lock and listening).
constexpr auto kClaimPatience = std::chrono::milliseconds(2000);
// How long a start waits for an instance that takes no more starts to end:
// its quit stops the service, which may take ten seconds.
constexpr auto kEndingPatience = std::chrono::seconds(30);
// The lock file holds one address; anything longer is none.
constexpr size_t kLongestAddress = 256;

std::string errno_text(int error) {
    return std::strerror(error);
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

std::string hex(const unsigned char* bytes, size_t size) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// ---- The first instance

// A socket listening at `address`, replacing a socket file left there; the
// caller holds the lock, so no running instance owns that file.
Result<int> listen_at(const std::string& address) {
    const auto socket_addr = socket_address(address);
    if (!socket_addr) return fail("the address " + address + " does not fit a socket address");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("no socket could be made: " + errno_text(errno));
    if (is_socket_file(address) && unlink(address.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        close(fd);
        return fail("the old socket " + address + " could not be removed: " + errno_text(error));
    }
    if (bind(fd, socket_addr->get(), socket_addr->length) != 0 || listen(fd, 16) != 0) {
        const int error = errno;
        close(fd);
        return fail("no socket could listen at " + address + ": " + errno_text(error));
    }
    return fd;
}

// An abstract name no one can take before we do: the identifier and 128
// random bits.
Result<std::string> abstract_address(const std::string& identifier) {
    unsigned char random[16];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return fail("no random name could be made: " + errno_text(errno));
    return "@" + identifier + "." + hex(random, sizeof random);
}

struct Listening {
    int fd;
    std::string address;
};

// The socket file where its path fits and it can be made; an abstract
// socket otherwise.
Result<Listening> listen_for(const InstancePlace& place) {
    std::string problem;
    if (!place.socket.empty() && socket_address(place.socket.native())) {
        auto fd = listen_at(place.socket.native());
        if (fd) return Listening{*fd, place.socket.native()};
        problem = fd.error() + "; ";
    }
    auto address = abstract_address(place.identifier);
    Result<int> fd = address ? listen_at(*address) : Result<int>(fail(address.error()));
    if (!fd) return fail("The instance cannot listen: " + problem + fd.error() + ".");
    return Listening{*fd, *address};
}

Result<> write_address(int lock_fd, const std::string& address) {
    const std::string line = address + "\n";
    if (ftruncate(lock_fd, 0) != 0 ||
        pwrite(lock_fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        return fail("The instance's address could not be written to its lock file: " +
                    errno_text(errno) + ".");
    return {};
}

// The lock is taken: this process is the instance, whether or not later
// starts can reach it (`problem` says so when they cannot).
InstanceClaim become_first(const InstancePlace& place, int lock_fd, Serve serve) {
    InstanceClaim claim;
    // No start reads the address of an instance that ended before this one.
    (void)!ftruncate(lock_fd, 0);
    auto listening = listen_for(place);
    if (!listening) {
        close(lock_fd);
        claim.problem = listening.error();
        return claim;
    }
    if (auto written = write_address(lock_fd, listening->address); !written)
        claim.problem = written.error();
    claim.role = InstanceClaim::Role::First;
    claim.exit_code = 0;
    if (serve == Serve::Later)
        claim.held = {listening->fd, lock_fd};
    else
        claim.server = std::make_unique<InstanceServer>(listening->address, listening->fd, lock_fd);
    return claim;
}

// ---- The lock

// The lock file, made in the data folder (and the folder made) when
// missing. A data folder that cannot be written still has its lock where an
// earlier start left the file.
Result<int> open_lock(const InstancePlace& place) {
    std::error_code made;
    std::filesystem::create_directories(place.data_dir, made);
    if (made) return fail(data_folder_problem(place.data_dir, made));
    const std::filesystem::path lock = place.lock();
    LockOpenFailure failure{.made = 0, .opened = 0, .owner = std::nullopt, .self = geteuid()};
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) failure.made = errno;
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
        fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) failure.opened = errno;
    }
    if (fd < 0) {
        struct stat named {};
        const bool there = lstat(lock.c_str(), &named) == 0;
        if (there && S_ISLNK(named.st_mode))
            return fail("The instance lock " + lock.string() +
                        " is a symbolic link, which is not followed.");
        if (there || lstat(place.data_dir.c_str(), &named) == 0) failure.owner = named.st_uid;
        return fail(lock_open_problem(lock, failure));
    }
    // Whatever else stands there (a FIFO, a device) could be locked too, but
    // it is no lock file that a later start would find again.
    struct stat held {};
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        close(fd);
        return fail("The instance lock " + lock.string() + " is not a regular file.");
    }
    return fd;
}

// What the holder's lock file says: its address, kEndingMark, or nothing
// whole yet.
std::string holder_says(int lock_fd) {
    char buffer[kLongestAddress + 1];
    const ssize_t n = pread(lock_fd, buffer, sizeof buffer, 0);
    if (n < 2 || static_cast<size_t>(n) > kLongestAddress || buffer[n - 1] != '\n') return {};
    std::string text(buffer, static_cast<size_t>(n));
    if (text.find('\n') != text.size() - 1) return {};
    return text;
}

// The holder's address in what its lock file says; none until it has
// written a whole one, and none once it is ending.
std::optional<std::string> address_in(std::string said) {
    if (said.empty() || said == kEndingMark) return std::nullopt;
    said.pop_back();
    return said;
}

std::optional<std::string> holder_address(int lock_fd) {
    return address_in(holder_says(lock_fd));
}

// ---- A later start

// The message for `start`. Arguments too large for one are left out: the
// running instance still learns that the user started the program again,
// and raises its window; `claim` says why the start then fails.
std::string message_for(const SecondStart& start, InstanceClaim& claim) {
    std::string message = encode_second_start(start);
    if (message.size() <= kMaxSecondStartBytes) return message;
    SecondStart plain{{}, start.cwd, start.activation_token};
    if (!start.args.empty()) plain.args.push_back(start.args.front());
    claim.problem = "The arguments are too large to hand over (" + std::to_string(message.size()) +
                    " bytes, at most " + std::to_string(kMaxSecondStartBytes) +
                    "); the running instance only shows its window.";
    claim.exit_code = 1;
    message = encode_second_start(plain);
    return message.size() <= kMaxSecondStartBytes ? message : encode_second_start({});
}

// Sent: the instance took the start. GivenBack: it heard the start and gave
// it back, as it is ending or restarting.
enum class Delivery { Sent, NoListener, OtherUser, Refused, GivenBack };

struct DeliveryResult {
    Delivery outcome;
    std::string text;  // why it was not sent
};

DeliveryResult send_message(int fd, const std::string& message) {
    timeval timeout{kWriteTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EPIPE;
            return {Delivery::Refused,
                    "The running instance did not take the message: " + errno_text(error) + "."};
        }
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    return {Delivery::Sent, {}};
}

// Reads the instance's answer to a start it was sent (kHeard, then kTaken).
DeliveryResult await_answer(int fd) {
    timeval timeout{kAnswerTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool heard = false;
    for (;;) {
        char word = 0;
        const ssize_t n = recv(fd, &word, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && word == kHeard) {
            heard = true;
            continue;
        }
        if (n == 1 && word == kTaken) return {Delivery::Sent, {}};
        if (n == 1) return {Delivery::Refused, "The running instance refused the message."};
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {Delivery::Refused, "The running instance did not take the message within " +
                                           std::to_string(kAnswerTimeoutSec) + " seconds."};
        // An instance of an earlier version ends the connection once it has
        // read the start; it answers nothing.
        if (n == 0 && !heard) return {Delivery::Sent, {}};
        // Closed after kHeard, or reset unread: the instance ended with the
        // connection still in its queue.
        return {Delivery::GivenBack, "it gave the start back"};
    }
}

DeliveryResult deliver(const std::string& address, const std::string& message) {
    const auto socket_addr = socket_address(address);
    if (!socket_addr) return {Delivery::NoListener, "its address " + address + " is not one"};
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Delivery::NoListener, "no socket could be made: " + errno_text(errno)};
    DeliveryResult result{Delivery::Sent, {}};
    if (connect(fd, socket_addr->get(), socket_addr->length) != 0)
        result = {Delivery::NoListener,
                  "its socket " + address + " cannot be reached (" + errno_text(errno) + ")"};
    else if (!same_user(fd))
        result = {Delivery::OtherUser, "it runs as another user"};
    else
        result = send_message(fd, message);
    if (result.outcome == Delivery::Sent) result = await_answer(fd);
    close(fd);
    return result;
}

InstanceClaim refused(const InstancePlace& place, const std::string& why) {
    InstanceClaim claim;
    claim.problem = "The program already runs on the data folder " + place.data_dir.string() +
                    " and this start cannot reach it: " + why + ".";
    return claim;
}

// Hands `message` to the holder of the lock, or takes the lock when its
// holder has ended meanwhile.
InstanceClaim hand_to_holder(const InstancePlace& place, int lock_fd, const std::string& message,
                             InstanceClaim handed, Serve serve) {
    auto give_up = Steady::now() + kClaimPatience;
    bool ending = false;
    for (;;) {
        const std::string said = holder_says(lock_fd);
        const auto address = address_in(said);
        auto result =
            address ? deliver(*address, message)
                    : DeliveryResult{Delivery::NoListener, "it has not said where it listens"};
        // An instance that takes no more starts is waited for: this start
        // becomes the next instance.
        if (!ending && (result.outcome == Delivery::GivenBack || said == kEndingMark)) {
            ending = true;
            give_up = Steady::now() + kEndingPatience;
        }
        if (ending &&
            (result.outcome == Delivery::NoListener || result.outcome == Delivery::GivenBack))
            result.text = "it is ending and did not end within " +
                          std::to_string(kEndingPatience.count()) + " seconds";
        if (result.outcome == Delivery::Sent || result.outcome == Delivery::Refused) {
            close(lock_fd);
            handed.role = InstanceClaim::Role::HandedOver;
            if (result.outcome == Delivery::Refused) {
                handed.exit_code = 1;
                handed.problem = result.text;
            }
            return handed;
        }
        if (result.outcome == Delivery::OtherUser || Steady::now() >= give_up) {
            close(lock_fd);
            return refused(place, result.text);
        }
        usleep(10 * 1000);
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return become_first(place, lock_fd, serve);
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

Result<> check_listening(int fd, int lock_fd) {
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
    const auto address = holder_address(lock_fd);
    if (!address || bound_address(fd) != *address)
        return fail(which + " is not bound at the address in the lock file");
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
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(hash >> (56 - 8 * i));
    return identifier + "." + hex(bytes, sizeof bytes) + ".socket";
}

InstanceClaim claim_instance(const InstancePlace& place, const SecondStart& start, Serve serve) {
    auto lock_fd = open_lock(place);
    if (!lock_fd) {
        InstanceClaim claim;
        claim.problem = lock_fd.error();
        return claim;
    }
    if (flock(*lock_fd, LOCK_EX | LOCK_NB) == 0) return become_first(place, *lock_fd, serve);
    if (errno != EWOULDBLOCK) {
        InstanceClaim claim;
        claim.problem = "The instance lock " + place.lock().string() +
                        " could not be taken: " + errno_text(errno) + ".";
        close(*lock_fd);
        return claim;
    }
    InstanceClaim handed;
    handed.exit_code = 0;
    const std::string message = message_for(start, handed);
    return hand_to_holder(place, *lock_fd, message, std::move(handed), serve);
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

Result<HeldInstance> take_handed_instance(std::string_view handed,
                                          const std::filesystem::path& lock) {
    const auto held = parse_handed(handed);
    if (!held)
        return fail("The handed-over instance \"" + std::string(handed) +
                    "\" does not name two descriptors.");
    Result<> checked = check_lock(held->lock_fd, lock);
    if (checked) checked = check_listening(held->listen_fd, held->lock_fd);
    if (!checked) {
        // Whatever they are, they were meant for this claim only; the lock
        // in particular would keep this process from claiming by itself.
        close(held->listen_fd);
        close(held->lock_fd);
        return fail("The handed-over instance cannot be used: " + checked.error() + ".");
    }
    return *held;
}

Result<std::unique_ptr<InstanceServer>> adopt_instance(std::string_view handed,
                                                       const std::filesystem::path& lock) {
    auto held = take_handed_instance(handed, lock);
    if (!held) return fail(held.error());
    if (auto serving = serve_privately(*held); !serving) {
        close(held->listen_fd);
        close(held->lock_fd);
        return fail("The handed-over instance cannot be served: " + serving.error() + ".");
    }
    return std::make_unique<InstanceServer>(bound_address(held->listen_fd), held->listen_fd,
                                            held->lock_fd);
}

}  // namespace bc::fw
