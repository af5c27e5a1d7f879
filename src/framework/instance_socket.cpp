/*
 * Converts an instance's socket addresses between their text form and sockaddr_un, opens the
 * listening socket, makes random abstract names, and reads and writes the lock file that tells
 * later starts where the holder listens. listen_at builds its address with socket_address, and
 * bound_address turns a bound descriptor back into the same text, so the two forms round-trip.
 * holder_says and write_addresses share one lock file format: one address a line. The file may
 * instead hold kEndingMark alone, which write_ending_mark puts there.
 */
#include "framework/instance_socket.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "support/fd.h"

namespace bc::fw {

namespace {

// The lock file holds a few addresses; anything longer is none.
constexpr size_t kLongestLockFile = 512;
// holder_says keeps at most this many lines; any later lines are ignored.
constexpr size_t kMostAddresses = 2;

}  // namespace

std::optional<SocketAddress> socket_address(std::string_view address) {
    SocketAddress socket;
    socket.raw.sun_family = AF_UNIX;
    // A single character, such as "/" or "@" alone, is refused, and an embedded NUL would end a
    // path early.
    if (address.size() < 2 || address.find('\0') != std::string_view::npos) return std::nullopt;
    if (address.front() == '@') {
        // An abstract name: a NUL first, and exactly the name's bytes after it.
        const std::string_view name = address.substr(1);
        // The leading NUL takes one byte of sun_path, so a name may have at most sizeof sun_path -
        // 1 bytes.
        if (name.size() + 1 > sizeof socket.raw.sun_path) return std::nullopt;
        std::memcpy(socket.raw.sun_path + 1, name.data(), name.size());
        // Only the bytes used are counted, because an abstract name has no terminator and any
        // trailing zero bytes would become part of it: "@app" gives offsetof + 1 + 3.
        socket.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return socket;
    }
    // A path needs room for its terminating NUL, hence ">="; raw was zero-initialised, so the byte
    // after the copy is already that NUL.
    if (address.front() != '/' || address.size() >= sizeof socket.raw.sun_path) return std::nullopt;
    std::memcpy(socket.raw.sun_path, address.data(), address.size());
    socket.length = sizeof socket.raw;
    return socket;
}

std::string bound_address(int fd) {
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    // A length no longer than the family field means the socket is unnamed.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) || bound.sun_family != AF_UNIX)
        return {};
    const size_t size = length - offsetof(sockaddr_un, sun_path);
    // The abstract form puts the "@" back in place of the leading NUL, so socket_address accepts
    // the result again.
    if (bound.sun_path[0] == '\0') return "@" + std::string(bound.sun_path + 1, size - 1);
    // strnlen stops at the terminator or at the reported length, whichever comes first.
    return std::string(bound.sun_path, strnlen(bound.sun_path, size));
}

bool same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // If the credentials cannot be read, the peer counts as another user.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == getuid();
}

Result<int> listen_at(const std::string& address) {
    const auto socket_addr = socket_address(address);
    if (!socket_addr) return fail("the address " + address + " does not fit a socket address");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("no socket could be made: " + proc::os_error_text(errno));
    // A file left at a socket path would make bind fail with EADDRINUSE, so it is removed first;
    // one already gone is fine.
    if (is_socket_file(address) && unlink(address.c_str()) != 0 && errno != ENOENT) {
        // errno is saved because close may change it.
        const int error = errno;
        close(fd);
        return fail("the old socket " + address +
                    " could not be removed: " + proc::os_error_text(error));
    }
    if (bind(fd, socket_addr->get(), socket_addr->length) != 0 || listen(fd, 16) != 0) {
        const int error = errno;
        close(fd);
        return fail("no socket could listen at " + address + ": " + proc::os_error_text(error));
    }
    return fd;
}

Result<std::string> abstract_address(const std::string& identifier) {
    unsigned char random[16];
    // A short read counts as failure, like an error.
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return fail("no random name could be made: " + proc::os_error_text(errno));
    // This gives "@", the identifier, "." and 32 hex digits.
    return "@" + identifier + "." + hex(random, sizeof random);
}

std::string hex(const unsigned char* bytes, size_t size) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        // Each byte gives two digits plus the NUL snprintf writes, hence pair[3]; 0x0a becomes
        // "0a".
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

HolderSays holder_says(int lock_fd) {
    char buffer[kLongestLockFile + 1];
    // One byte beyond the limit is read, so a file that is too long is noticed and treated as
    // saying nothing.
    const ssize_t n = pread(lock_fd, buffer, sizeof buffer, 0);
    HolderSays says;
    if (n <= 0 || static_cast<size_t>(n) > kLongestLockFile) return says;
    const std::string_view text(buffer, static_cast<size_t>(n));
    // The mark counts only when it is the whole file.
    if (text == kEndingMark) {
        says.ending = true;
        return says;
    }
    // Whole lines only: a line being written is not an address yet.
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string_view::npos; begin = end + 1) {
        // An empty line ends the list, and text after the last newline is never taken.
        if (end == begin || says.addresses.size() == kMostAddresses) break;
        says.addresses.emplace_back(text.substr(begin, end - begin));
    }
    return says;
}

Result<> write_addresses(int lock_fd, const std::vector<std::string>& addresses) {
    std::string text;
    for (const auto& address : addresses) text += address + "\n";
    // Writing from offset 0 and then truncating to the new size keeps no tail of a longer earlier
    // list.
    if (pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ftruncate(lock_fd, static_cast<off_t>(text.size())) != 0)
        return fail("The instance's address could not be written to its lock file: " +
                    proc::os_error_text(errno) + ".");
    return {};
}

void write_ending_mark(int lock_fd) {
    // Truncating first means a reader sees either an empty file, which gives no addresses, or the
    // mark; the write's result is ignored.
    if (ftruncate(lock_fd, 0) == 0)
        (void)!pwrite(lock_fd, kEndingMark.data(), kEndingMark.size(), 0);
}

}  // namespace bc::fw
