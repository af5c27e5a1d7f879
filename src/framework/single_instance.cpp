#include "framework/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/duration_text.h"
#include "support/fd.h"

namespace bc::fw {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

Result<> private_folder(const std::filesystem::path& folder) {
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0)
        return fail("The folder " + folder.string() +
                    " cannot be used: " + proc::os_error_text(errno) + ".");
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0)
        return fail("The folder " + folder.string() +
                    " is not a folder of this user closed to everyone else.");
    return {};
}

// ---- The first instance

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

// The lock is taken: this process is the instance, whether or not later
// starts can reach it (`problem` says so when they cannot).
InstanceClaim become_first(const InstancePlace& place, int lock_fd, Serve serve,
                           const InstanceLimits& limits) {
    InstanceClaim claim;
    // No start reads the address of an instance that ended before this one.
    (void)!ftruncate(lock_fd, 0);
    auto listening = listen_for(place);
    if (!listening) {
        close(lock_fd);
        claim.problem = listening.error();
        return claim;
    }
    if (auto written = write_addresses(lock_fd, {listening->address}); !written)
        claim.problem = written.error();
    claim.role = InstanceClaim::Role::First;
    claim.exit_code = 0;
    if (serve == Serve::Later)
        claim.held = {listening->fd, lock_fd};
    else
        claim.server =
            std::make_unique<InstanceServer>(listening->address, listening->fd, lock_fd, limits);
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

// Where the data folder's file system gives no locks: the lock file beside
// the socket file, in a folder of this user closed to everyone else.
Result<int> open_runtime_lock(const InstancePlace& place) {
    const std::filesystem::path lock = place.runtime_lock();
    if (lock.empty())
        return fail("The data folder " + place.data_dir.string() +
                    " gives no locks, and there is no runtime folder to take the instance lock "
                    "in.");
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat held {};
    if (fd < 0 || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        const std::string why = fd < 0 ? proc::os_error_text(errno) : "it is not a regular file";
        if (fd >= 0) close(fd);
        return fail("The data folder " + place.data_dir.string() +
                    " gives no locks, and the instance lock " + lock.string() +
                    " could not be taken instead (" + why + ").");
    }
    return fd;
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

enum class Delivery {
    Taken,       // the program took the start
    NoListener,  // nothing listens at the address
    OtherUser,   // another user listens there
    Refused,     // the instance would not read the message
    GivenBack,   // the instance heard the start and gave it back: it is ending or restarting
    Unanswered,  // not taken in time: withdrawn
};

struct DeliveryResult {
    Delivery outcome;
    std::string text;  // why it was not taken
};

timeval as_timeval(InstanceLimits::Duration limit) {
    const auto ms = std::max<long long>(limit.count(), 1);
    return {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

// The next byte from the instance within `until`: none when the time is up.
std::optional<char> next_answer(int fd, Steady::time_point until, ssize_t& got) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return std::nullopt;
        char word = 0;
        got = recv(fd, &word, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return word;
    }
}

// Withdraws the start sent on `fd`: taken all the same when the program took
// it before it read the withdrawal.
DeliveryResult withdraw(int fd, const InstanceLimits& limits, const std::string& why) {
    const char word = kWithdraw;
    (void)!send(fd, &word, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    const auto until = Steady::now() + limits.withdraw;
    for (;;) {
        ssize_t got = 0;
        const auto answer = next_answer(fd, until, got);
        if (answer && got == 1 && *answer == static_cast<char>(Answer::Heard)) continue;
        if (answer && got == 1 && *answer == static_cast<char>(Answer::Taken))
            return {Delivery::Taken, {}};
        return {Delivery::Unanswered, why};
    }
}

// Reads the instance's answers to a start it was sent, until it is taken,
// given back or refused; withdraws it when `limits.answer` is up or `stop`
// asks for it.
DeliveryResult await_answer(int fd, const InstanceLimits& limits, const std::stop_token& stop) {
    const auto until = Steady::now() + limits.answer;
    bool heard = false;
    while (!stop.stop_requested()) {
        ssize_t got = 0;
        const auto answer = next_answer(fd, std::min(until, Steady::now() + 100ms), got);
        if (!answer && Steady::now() >= until) break;
        if (!answer) continue;
        if (got == 1 && *answer == static_cast<char>(Answer::Heard)) {
            heard = true;
        } else if (got == 1 && *answer == kEarlierHeard) {
            // An instance of the earlier version reads until the sender stops sending.
            heard = true;
            shutdown(fd, SHUT_WR);
        } else if (got == 1 && *answer == static_cast<char>(Answer::Taken)) {
            return {Delivery::Taken, {}};
        } else if (got == 1) {
            return {Delivery::Refused, "The running instance refused the message."};
        } else if (heard || (got < 0 && errno == ECONNRESET)) {
            // Closed after it heard us, or reset unread: the instance ended
            // with the connection still in its queue, or is restarting.
            return {Delivery::GivenBack, "it gave the start back"};
        } else {
            return {Delivery::Refused, "The running instance closed the connection unanswered."};
        }
    }
    return withdraw(fd, limits,
                    stop.stop_requested()
                        ? "this start was given up first"
                        : "it did not take the start within " + duration_text(limits.answer));
}

DeliveryResult send_message(int fd, const std::string& message) {
    size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EPIPE;
            return {Delivery::Refused, "The running instance did not take the message: " +
                                           proc::os_error_text(error) + "."};
        }
        sent += static_cast<size_t>(n);
    }
    return {Delivery::Taken, {}};
}

DeliveryResult deliver(const std::string& address, const std::string& message,
                       const InstanceLimits& limits, const std::stop_token& stop) {
    const auto socket_addr = socket_address(address);
    if (!socket_addr) return {Delivery::NoListener, "its address " + address + " is not one"};
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {Delivery::NoListener, "no socket could be made: " + proc::os_error_text(errno)};
    // Bounds the connect too: a full listen queue makes it wait.
    const timeval timeout = as_timeval(limits.send);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    DeliveryResult result{Delivery::Taken, {}};
    if (connect(fd, socket_addr->get(), socket_addr->length) != 0)
        result = errno == EAGAIN ? DeliveryResult{Delivery::Unanswered, "its queue is full"}
                                 : DeliveryResult{Delivery::NoListener,
                                                  "its socket " + address + " cannot be reached (" +
                                                      proc::os_error_text(errno) + ")"};
    else if (!same_user(fd))
        result = {Delivery::OtherUser, "it runs as another user"};
    else
        result = send_message(fd, message + kMessageEnd);
    if (result.outcome == Delivery::Taken) result = await_answer(fd, limits, stop);
    close(fd);
    return result;
}

// The first of `addresses` that can be reached takes the message; when none
// can, the first one's reason.
DeliveryResult deliver_to_any(const std::vector<std::string>& addresses, const std::string& message,
                              const InstanceLimits& limits, const std::stop_token& stop) {
    if (addresses.empty()) return {Delivery::NoListener, "it has not said where it listens"};
    DeliveryResult first{Delivery::NoListener, {}};
    for (size_t i = 0; i < addresses.size(); ++i) {
        auto result = deliver(addresses[i], message, limits, stop);
        if (result.outcome != Delivery::NoListener) return result;
        if (i == 0) first = std::move(result);
    }
    return first;
}

InstanceClaim refused(const InstancePlace& place, const std::string& why) {
    InstanceClaim claim;
    claim.problem = "The program already runs on the data folder " + place.data_dir.string() +
                    " and this start cannot reach it: " + why + ".";
    return claim;
}

InstanceClaim unanswered(const InstancePlace& place, const std::string& why) {
    InstanceClaim claim;
    claim.role = InstanceClaim::Role::Unanswered;
    claim.problem = "The program that runs on the data folder " + place.data_dir.string() +
                    " does not answer yet (" + why + "), so this start was withdrawn.";
    return claim;
}

// Hands `message` to the holder of the lock, or takes the lock when its
// holder has ended meanwhile.
InstanceClaim hand_to_holder(const InstancePlace& place, int lock_fd, const std::string& message,
                             InstanceClaim handed, Serve serve, const InstanceLimits& limits,
                             const std::stop_token& stop) {
    auto give_up = Steady::now() + limits.unreached;
    bool ending = false;
    for (;;) {
        const HolderSays says = holder_says(lock_fd);
        auto result = says.ending ? DeliveryResult{Delivery::NoListener, {}}
                                  : deliver_to_any(says.addresses, message, limits, stop);
        // An instance that takes no more starts is waited for: this start
        // becomes the next instance.
        if (!ending && (result.outcome == Delivery::GivenBack || says.ending)) {
            ending = true;
            give_up = Steady::now() + limits.ending;
        }
        if (ending &&
            (result.outcome == Delivery::NoListener || result.outcome == Delivery::GivenBack))
            result.text = stop.stop_requested() ? "it is ending and has not ended yet"
                                                : "it is ending and did not end within " +
                                                      duration_text(limits.ending);
        switch (result.outcome) {
            case Delivery::Taken:
            case Delivery::Refused:
                close(lock_fd);
                handed.role = InstanceClaim::Role::HandedOver;
                if (result.outcome == Delivery::Refused) {
                    handed.exit_code = 1;
                    handed.problem = result.text;
                }
                return handed;
            case Delivery::Unanswered:
                close(lock_fd);
                return unanswered(place, result.text);
            default:
                break;
        }
        if (result.outcome == Delivery::OtherUser || Steady::now() >= give_up ||
            stop.stop_requested()) {
            close(lock_fd);
            return refused(place, result.text);
        }
        usleep(10 * 1000);
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0)
            return become_first(place, lock_fd, serve, limits);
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

// `fd` is the file at `path`.
bool is_file_at(const struct stat& held, const std::filesystem::path& path) {
    struct stat named {};
    return !path.empty() && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

Result<> check_lock(int fd, const InstancePlace& place) {
    const std::string which = "descriptor " + std::to_string(fd);
    struct stat held {};
    if (fstat(fd, &held) != 0) return fail(which + " is not open");
    if (!S_ISREG(held.st_mode) ||
        !(is_file_at(held, place.lock()) || is_file_at(held, place.runtime_lock())))
        return fail(which + " is not the lock file " + place.lock().string());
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
    const auto addresses = holder_says(lock_fd).addresses;
    if (addresses.empty() || bound_address(fd) != addresses.front())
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
        return fail(proc::os_error_text(errno));
    return {};
}

}  // namespace

Result<std::filesystem::path> instance_folder(const char* runtime_dir,
                                              const std::string& identifier) {
    if (runtime_dir && runtime_dir[0] == '/' && private_folder(runtime_dir)) return runtime_dir;
    const std::filesystem::path own =
        "/tmp/" + identifier + "-" + std::to_string(static_cast<unsigned long>(getuid()));
    if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("The folder " + own.string() +
                    " could not be made: " + proc::os_error_text(errno) + ".");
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

std::filesystem::path InstancePlace::runtime_lock() const {
    if (socket.empty()) return {};
    return std::filesystem::path(socket).replace_extension(".lock");
}

InstanceClaim claim_instance(const InstancePlace& place, const SecondStart& start, Serve serve,
                             const InstanceLimits& limits, std::stop_token stop) {
    auto lock_fd = open_lock(place);
    if (!lock_fd) {
        InstanceClaim claim;
        claim.problem = lock_fd.error();
        return claim;
    }
    std::string moved;  // why the lock is not in the data folder
    int locked = place.lock_data_dir(*lock_fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && errno == ENOLCK) {
        close(*lock_fd);
        lock_fd = open_runtime_lock(place);
        if (!lock_fd) {
            InstanceClaim claim;
            claim.problem = lock_fd.error();
            return claim;
        }
        moved = "The data folder " + place.data_dir.string() +
                " gives no locks, so the instance lock is taken in " +
                place.runtime_lock().string() +
                " instead: two computers that share the data folder could both run the program "
                "on it.";
        locked = flock(*lock_fd, LOCK_EX | LOCK_NB);
    }
    if (locked == 0) {
        auto first = become_first(place, *lock_fd, serve, limits);
        if (!moved.empty())
            first.problem = first.problem.empty() ? moved : moved + " " + first.problem;
        return first;
    }
    if (errno != EWOULDBLOCK) {
        InstanceClaim claim;
        claim.problem = "The instance lock " +
                        (moved.empty() ? place.lock() : place.runtime_lock()).string() +
                        " could not be taken: " + proc::os_error_text(errno) + ".";
        close(*lock_fd);
        return claim;
    }
    InstanceClaim handed;
    handed.exit_code = 0;
    const std::string message = message_for(start, handed);
    return hand_to_holder(place, *lock_fd, message, std::move(handed), serve, limits, stop);
}

Result<std::string> hand_on(const HeldInstance& held) {
    for (int fd : {held.listen_fd, held.lock_fd}) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0)
            return fail("The instance's descriptor " + std::to_string(fd) +
                        " cannot be handed on: " + proc::os_error_text(errno) + ".");
    }
    return std::to_string(held.listen_fd) + "," + std::to_string(held.lock_fd);
}

Result<HeldInstance> take_handed_instance(std::string_view handed, const InstancePlace& place) {
    const auto held = parse_handed(handed);
    if (!held)
        return fail("The handed-over instance \"" + std::string(handed) +
                    "\" does not name two descriptors.");
    Result<> checked = check_lock(held->lock_fd, place);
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
                                                       const InstancePlace& place) {
    auto held = take_handed_instance(handed, place);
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
