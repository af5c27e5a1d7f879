// The single-instance socket with real processes: who may hand over
// arguments, and how much.
#include "framework/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>

namespace bc::fw {
namespace {

// 65534 is the uid commonly used for nobody on Linux; the root-only tests switch children to it to
// act as another user.
constexpr uid_t kNobody = 65534;

// A random number plus the pid keep names from parallel runs and repeated tests from meeting in
// the abstract socket namespace.
std::string fresh_name() {
    std::random_device random;
    return "brindlecove.test." + std::to_string(random()) + "." + std::to_string(getpid());
}

// What the first instance received.
class Received {
  public:
    InstanceServer::OnStart callback() {
        // The server may call this from another thread, so each start is stored under the mutex
        // and waiters are woken.
        return [this](SecondStart start) {
            std::lock_guard lock(m_mutex);
            m_starts.push_back(std::move(start));
            m_changed.notify_all();
        };
    }
    std::vector<SecondStart> wait_for(size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        // Returns once count starts have arrived or the limit passes, with a copy of everything
        // received either way, so callers compare the whole list.
        m_changed.wait_for(lock, limit, [&] { return m_starts.size() >= count; });
        return m_starts;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SecondStart> m_starts;
};

// Runs `body` in a child process that first becomes `uid` (when given);
// gives the child's exit status.
int in_child(std::optional<uid_t> uid, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Group is set before user, because after setuid to an unprivileged uid the setgid would
        // no longer be permitted. Exit code 90 marks a failed switch.
        if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(90);
        // _exit skips atexit handlers and static destructors, which the forked copy of the test
        // process must not run.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 99 marks a child that did not exit normally, such as one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// A raw client that connects and writes `bytes` without any check of its own.
int raw_send(const std::string& name, const std::string& bytes) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address leaves sun_path[0] as 0, which places the name in Linux's abstract
    // namespace; the name is copied after it.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length covers only the bytes in use, because an abstract name is not NUL-terminated and
    // any extra bytes would become part of it.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return 2;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE, so the loop
        // just stops if the server hangs up early.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // Half-closing marks the end of the message. The one-byte read then blocks until the server
    // writes or closes, so the function returns only after the server has dealt with the
    // connection.
    shutdown(fd, SHUT_WR);
    char ignored;
    (void)!read(fd, &ignored, 1);
    close(fd);
    return 0;
}

TEST(SingleInstance, TheSecondStartHandsOverItsArgumentsAndWorkingFolder) {
    const std::string name = fresh_name();
    Received received;
    // The first claim listens. The second, with the same name, must hand over its start and get no
    // server, and its callback must never run.
    auto first = claim_instance(name, {{"first"}, "/"}, received.callback());
    ASSERT_EQ(first.role, InstanceClaim::Role::First);
    const SecondStart second{{"/opt/brindlecove", "brindlecove://me"}, "/home/u"};
    auto claim = claim_instance(name, second,
                                [](SecondStart) { ADD_FAILURE() << "second instance listens"; });
    EXPECT_EQ(claim.role, InstanceClaim::Role::HandedOver);
    EXPECT_EQ(claim.server, nullptr);
    EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{second});
}

TEST(SingleInstance, TheNameHoldsIdentifierUserAndDataFolder) {
    const std::string name =
        instance_socket_name("brindlecove.desktop", 1000, "/home/u/.local/share/x");
    EXPECT_EQ(name.rfind("brindlecove.desktop.instance.1000.", 0), 0u) << name;
    EXPECT_EQ(name, instance_socket_name("brindlecove.desktop", 1000, "/home/u/.local/share/x"));
    EXPECT_NE(name, instance_socket_name("brindlecove.desktop", 1000, "/tmp/other"));
    EXPECT_NE(name, instance_socket_name("brindlecove.desktop", 1001, "/home/u/.local/share/x"));
    EXPECT_LT(
        instance_socket_name("brindlecove.desktop", 4294967294u, std::string(4096, 'd')).size(),
        107u);
}

TEST(SingleInstance, OversizedAndMalformedMessagesChangeNothing) {
    const std::string name = fresh_name();
    Received received;
    auto first = claim_instance(name, {{"first"}, "/"}, received.callback());
    ASSERT_EQ(first.role, InstanceClaim::Role::First);

    // A second start with megabytes of arguments is still a second start,
    // but nothing reaches the running instance.
    const SecondStart huge{{"/opt/brindlecove", std::string(4 << 20, 'x')}, "/"};
    // A null callback suffices because a second start never listens.
    EXPECT_EQ(claim_instance(name, huge, nullptr).role, InstanceClaim::Role::HandedOver);
    // Three megabytes of unfinished JSON and a message that is not JSON go in raw, past any client
    // checks.
    EXPECT_EQ(raw_send(name, std::string(3 << 20, '{')), 0);
    EXPECT_EQ(raw_send(name, "not json"), 0);

    const SecondStart plain{{"/opt/brindlecove"}, "/"};
    ASSERT_TRUE(send_to_instance(name, encode_second_start(plain)));
    // wait_for returns everything received so far, so any start decoded from the oversized or
    // malformed messages would show up here as an extra entry.
    EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{plain});
}

TEST(SingleInstance, AnotherUserIsNotHeard) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string name = fresh_name();
    Received received;
    auto first = claim_instance(name, {{"first"}, "/"}, received.callback());
    ASSERT_EQ(first.role, InstanceClaim::Role::First);

    const std::string message =
        encode_second_start({{"/opt/brindlecove", "brindlecove://me"}, "/"});
    // As nobody, the raw client connects and writes successfully, so 0 is returned; only the
    // server's refusal keeps the message out.
    EXPECT_EQ(in_child(kNobody, [&] { return raw_send(name, message); }), 0);
    // The other user's own client sees a listener of another user and stays
    // out of it.
    EXPECT_EQ(in_child(kNobody, [&] { return send_to_instance(name, message) ? 0 : 1; }), 1);
    const SecondStart mine{{"/opt/brindlecove"}, "/mine"};
    ASSERT_TRUE(send_to_instance(name, encode_second_start(mine)));
    EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{mine});
    // A short second wait confirms that exactly one start ever arrived, so nobody's message was
    // dropped rather than delayed.
    EXPECT_EQ(received.wait_for(2, std::chrono::milliseconds(200)).size(), 1u);
}

TEST(SingleInstance, ANameHeldByAnotherUserIsNotTrusted) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string name = fresh_name();
    // The pipe makes the parent wait until the child has bound the name before it tries to claim.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t squatter = fork();
    if (squatter == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(90);
        // The child, now nobody, binds the name and then sleeps in pause() holding it until it is
        // killed.
        auto fd = InstanceServer::bind_name(name);
        (void)!write(ready[1], fd ? "y" : "n", 1);
        pause();
        _exit(0);
    }
    char bound = 0;
    ASSERT_EQ(read(ready[0], &bound, 1), 1);
    ASSERT_EQ(bound, 'y');
    auto claim = claim_instance(name, {{"/opt/brindlecove", "brindlecove://me"}, "/"}, nullptr);
    // A listener owned by another user is neither handed over to nor replaced, so the claim runs
    // alone and gives the reason.
    EXPECT_EQ(claim.role, InstanceClaim::Role::Alone);
    EXPECT_EQ(claim.problem, "The instance socket belongs to another user.");
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(SingleInstance, TheNameIsFreeAgainWhenTheFirstInstanceEnds) {
    const std::string name = fresh_name();
    {
        auto first = claim_instance(name, {{"a"}, "/"}, [](SecondStart) {});
        ASSERT_EQ(first.role, InstanceClaim::Role::First);
    }
    auto again = claim_instance(name, {{"b"}, "/"}, [](SecondStart) {});
    EXPECT_EQ(again.role, InstanceClaim::Role::First);
}

}  // namespace
}  // namespace bc::fw
