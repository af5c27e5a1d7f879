// The single instance with real processes: the lock in the data folder that
// decides it, the socket where it is reached, who may hand over arguments
// and how much, and who is first when starts race or an instance crashed.
#include "framework/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>

#include "framework/hand_over.h"
#include "framework/instance_socket.h"
#include "support/test_files.h"
#include "support/unix_client.h"
#include "support/wait.h"

namespace bc::fw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A fresh folder of this user, closed to everyone else (as $XDG_RUNTIME_DIR
// is), with the data folder inside.
class Folder : public test::TempDir {
  public:
    Folder() : TempDir("brindle-instance") {}
    fs::path socket() const { return path() / "brindlecove.test.socket"; }
    InstancePlace place() const { return {path() / "data", socket(), "brindlecove.test"}; }
    fs::path lock() const { return place().lock(); }
};

// What the first instance received.
class Received {
  public:
    InstanceServer::OnStart callback() {
        return [this](SecondStart start, const InstanceServer::TakeStart& take) {
            if (!take()) return;
            std::lock_guard lock(m_mutex);
            m_starts.push_back(std::move(start));
            m_changed.notify_all();
        };
    }
    std::vector<SecondStart> wait_for(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_starts.size() >= count; });
        return m_starts;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SecondStart> m_starts;
};

InstanceClaim first_at(const InstancePlace& place, Received& received) {
    auto claim = claim_instance(place, {{"first"}, "/"});
    if (claim.server) claim.server->receive(received.callback());
    return claim;
}

// Runs `body` in a child process that first becomes `uid` (when given);
// gives the child's exit status.
int in_child(std::optional<uid_t> uid, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(90);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Limits short enough for a test to hold an instance "ending",
// silent or unreached.
InstanceLimits short_limits() {
    InstanceLimits limits;
    limits.answer = limits.ending = 300ms;
    limits.withdraw = limits.unreached = 200ms;
    return limits;
}

using test::raw_connect;

// Writes `bytes` as a raw client; 2 when it could not connect.
int raw_send(const fs::path& socket, const std::string& bytes) {
    return test::raw_send(socket, bytes) ? 0 : 2;
}

TEST(SingleInstance, TheSecondStartHandsOverArgumentsFolderAndToken) {
    Folder folder;
    Received received;
    auto first = first_at(folder.place(), received);
    ASSERT_EQ(first.role, InstanceClaim::Role::First) << first.problem;
    const SecondStart second{{"/opt/brindlecove", "brindlecove://me"}, "/home/u", "x_TIME7"};
    auto claim = claim_instance(folder.place(), second);
    EXPECT_EQ(claim.role, InstanceClaim::Role::HandedOver);
    EXPECT_EQ(claim.exit_code, 0);
    EXPECT_EQ(claim.problem, "");
    EXPECT_EQ(claim.server, nullptr);
    EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{second});
}

TEST(SingleInstance, EverySpellingOfTheDataFolderNamesOneSocket) {
    Folder folder;
    const fs::path data = folder.path() / "home" / ".local" / "share" / "brindlecove.desktop";
    fs::create_directories(data);
    fs::create_directory_symlink(folder.path() / "home", folder.path() / "link");
    const std::string name = instance_socket_file("brindlecove.desktop", data);
    EXPECT_EQ(name.rfind("brindlecove.desktop.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 7), ".socket");
    const std::string base = folder.path().string();
    for (const std::string& same : {base + "/home/.local//share/brindlecove.desktop",
                                    base + "/home/.local/share/brindlecove.desktop/",
                                    base + "/home/./.local/share/../share/brindlecove.desktop",
                                    base + "/link/.local/share/brindlecove.desktop"})
        EXPECT_EQ(instance_socket_file("brindlecove.desktop", same), name) << same;
    // A data folder that does not exist yet (a first start ever) still has
    // one name for its spellings.
    EXPECT_EQ(instance_socket_file("brindlecove.desktop", base + "/new//x"),
              instance_socket_file("brindlecove.desktop", base + "/new/x"));
    EXPECT_NE(instance_socket_file("brindlecove.desktop", base + "/other"), name);
    EXPECT_NE(instance_socket_file("brindlecove.other", data), name);
}

TEST(SingleInstance, TheFolderIsTheUsersOwnAndClosedToOthers) {
    Folder runtime, open_folder;
    chmod(open_folder.path().c_str(), 0755);
    const fs::path link = runtime.path() / "link";
    fs::create_directory_symlink(runtime.path(), link);
    const std::string identifier = "brindlecove.test." + std::to_string(getpid());
    const fs::path own = "/tmp/" + identifier + "-" + std::to_string(getuid());
    fs::remove_all(own);

    EXPECT_EQ(instance_folder(runtime.path().c_str(), identifier), runtime.path());
    struct Case {
        std::string why;
        std::optional<std::string> runtime_dir;
    };
    std::vector<Case> falls_back{
        {"unset", std::nullopt},   {"empty", ""},
        {"relative", "run/user"},  {"open to others", open_folder.path().string()},
        {"a link", link.string()}, {"missing", (runtime.path() / "gone").string()}};
    Folder others;
    if (getuid() == 0) {
        ASSERT_EQ(chown(others.path().c_str(), kNobody, kNobody), 0);
        falls_back.push_back({"another user's", others.path().string()});
    }
    for (const auto& c : falls_back)
        EXPECT_EQ(instance_folder(c.runtime_dir ? c.runtime_dir->c_str() : nullptr, identifier),
                  own)
            << c.why;
    struct stat info {};
    ASSERT_EQ(lstat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Our fallback made by someone else first is not used.
    if (getuid() == 0) {
        ASSERT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
        EXPECT_FALSE(instance_folder(nullptr, identifier));
    }
    fs::remove_all(own);
}

// The data and cache folders follow the XDG base-directory rules: a value
// that is not an absolute path (empty, relative) counts as unset, and an
// empty HOME is looked up in the password database, as an unset one is.
TEST(SingleInstance, TheDataAndCacheFoldersFollowTheBaseDirectoryRules) {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const fs::path own_home = entry->pw_dir;
    struct Case {
        const char* name;
        std::optional<std::string> home, xdg;
        fs::path home_used;  // empty: the variable's own folder is used
    };
    const Case cases[] = {
        {"absolute", "/home/u", "/elsewhere/base", {}},
        {"unset", "/home/u", std::nullopt, "/home/u"},
        {"empty", "/home/u", "", "/home/u"},
        {"relative", "/home/u", "rel", "/home/u"},
        {"relative with a dot", "/home/u", "./base", "/home/u"},
        {"HOME empty", "", std::nullopt, own_home},
        {"HOME unset and the variable empty", std::nullopt, "", own_home},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv home("HOME", c.home);
        auto expected = [&](const char* under) {
            return (c.home_used.empty() ? fs::path(*c.xdg) : c.home_used / under) /
                   "brindlecove.test";
        };
        {
            test::ScopedEnv data("XDG_DATA_HOME", c.xdg);
            EXPECT_EQ(data_dir_for("brindlecove.test"), expected(".local/share"));
        }
        test::ScopedEnv cache("XDG_CACHE_HOME", c.xdg);
        EXPECT_EQ(cache_dir_for("brindlecove.test"), expected(".cache"));
    }
}

TEST(SingleInstance, OversizedArgumentsStillShowTheWindowAndTheStartFails) {
    Folder folder;
    Received received;
    auto first = first_at(folder.place(), received);
    ASSERT_EQ(first.role, InstanceClaim::Role::First);

    const SecondStart huge{
        {"/opt/brindlecove", "brindlecove://queue?" + std::string(100 << 10, 'x')},
        "/home/u",
        "tok"};
    auto claim = claim_instance(folder.place(), huge);
    EXPECT_EQ(claim.role, InstanceClaim::Role::HandedOver);
    EXPECT_EQ(claim.exit_code, 1);
    EXPECT_NE(claim.problem.find("too large to hand over"), std::string::npos) << claim.problem;
    const SecondStart plain{{"/opt/brindlecove"}, "/home/u", "tok"};
    EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{plain});
}

TEST(SingleInstance, MessagesOverTheCapOrMalformedChangeNothing) {
    Folder folder;
    Received received;
    auto first = first_at(folder.place(), received);
    ASSERT_EQ(first.role, InstanceClaim::Role::First);
    EXPECT_EQ(raw_send(folder.socket(), std::string(3 << 20, '{')), 0);
    EXPECT_EQ(raw_send(folder.socket(), "not json"), 0);
    const SecondStart plain{{"/opt/brindlecove"}, "/"};
    EXPECT_EQ(raw_send(folder.socket(), encode_second_start(plain)), 0);
    EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{plain});
    EXPECT_EQ(received.wait_for(2, 200ms).size(), 1u);
}

TEST(SingleInstance, SilentPeersDelayNoOther) {
    Folder folder;
    Received received;
    auto first = first_at(folder.place(), received);
    ASSERT_EQ(first.role, InstanceClaim::Role::First);
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(raw_connect(folder.socket()));
    for (int fd : silent) {
        ASSERT_GE(fd, 0);
        char heard = 0;  // the instance says at once that it listens
        ASSERT_EQ(read(fd, &heard, 1), 1);
        ASSERT_EQ(heard, static_cast<char>(Answer::Heard));
    }

    const SecondStart link{{"/opt/brindlecove", "brindlecove://me"}, "/"};
    ASSERT_EQ(claim_instance(folder.place(), link).role, InstanceClaim::Role::HandedOver);
    EXPECT_EQ(received.wait_for(1, 2s), std::vector<SecondStart>{link});
    // The link came while every silent peer was still waited for: none of
    // their deadlines had to pass first.
    for (int fd : silent) {
        pollfd state{fd, POLLIN, 0};
        EXPECT_EQ(poll(&state, 1, 0), 0) << "a silent peer was already dropped";
    }
    // Each is dropped at its own deadline.
    for (int fd : silent) {
        pollfd state{fd, POLLIN, 0};
        EXPECT_EQ(poll(&state, 1, 5000), 1);
        close(fd);
    }
}

TEST(SingleInstance, AnotherUserIsNotHeardEvenWhenItCanConnect) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Folder folder;
    Received received;
    auto first = first_at(folder.place(), received);
    ASSERT_EQ(first.role, InstanceClaim::Role::First);
    // Opened up, so that only the server's own check stands in the way.
    chmod(folder.path().c_str(), 0755);
    chmod(folder.socket().c_str(), 0777);

    const std::string message =
        encode_second_start({{"/opt/brindlecove", "brindlecove://me"}, "/"});
    EXPECT_EQ(in_child(kNobody, [&] { return raw_send(folder.socket(), message); }), 0);
    const SecondStart mine{{"/opt/brindlecove"}, "/mine"};
    ASSERT_EQ(raw_send(folder.socket(), encode_second_start(mine)), 0);
    EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{mine});
    EXPECT_EQ(received.wait_for(2, 200ms).size(), 1u);
}

TEST(SingleInstance, ASocketLeftByACrashedInstanceIsReplaced) {
    Folder folder;
    // The child becomes the first instance and dies without cleaning up.
    EXPECT_EQ(in_child(std::nullopt,
                       [&] {
                           auto claim = claim_instance(folder.place(), {{"a"}, "/"});
                           if (claim.role != InstanceClaim::Role::First) return 1;
                           _exit(0);
                       }),
              0);
    ASSERT_TRUE(fs::exists(fs::symlink_status(folder.socket())));
    Received received;
    auto again = first_at(folder.place(), received);
    EXPECT_EQ(again.role, InstanceClaim::Role::First) << again.problem;
    const SecondStart link{{"b", "brindlecove://me"}, "/"};
    EXPECT_EQ(claim_instance(folder.place(), link).role, InstanceClaim::Role::HandedOver);
    EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{link});
}

TEST(SingleInstance, StartsAtTheSameMomentMakeOneInstance) {
    Folder folder;
    constexpr int kStarts = 6;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kStarts; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char byte;
            (void)!read(go[0], &byte, 1);
            auto claim = claim_instance(folder.place(), {{"start", std::to_string(i)}, "/"});
            if (claim.role == InstanceClaim::Role::HandedOver)
                _exit(claim.exit_code == 0 ? 20 : 21);
            if (claim.role != InstanceClaim::Role::First) _exit(22);
            Received received;
            claim.server->receive(received.callback());
            _exit(10 + static_cast<int>(received.wait_for(kStarts - 1, 10s).size()));
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // every child reads end-of-file at once
    std::map<int, int> outcomes;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ++outcomes[WIFEXITED(status) ? WEXITSTATUS(status) : 99];
    }
    EXPECT_EQ(outcomes, (std::map<int, int>{{10 + kStarts - 1, 1}, {20, kStarts - 1}}));
}

// A holder that cannot be reached: the start ends with a sentence that says
// why, and never becomes a second instance.
TEST(SingleInstance, AHolderThatCannotBeReachedFailsTheStart) {
    struct Case {
        const char* name;
        const char* address;  // what the holder's lock file says
        const char* why;
    };
    const Case cases[] = {
        {"nothing written yet", "", "it has not said where it listens"},
        {"half an address", "/run/x", "it has not said where it listens"},
        {"no listener", "@brindlecove.test.gone\n",
         "its socket @brindlecove.test.gone cannot be reached (Connection refused)"},
        {"no address at all", "run/x\n", "its address run/x is not one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        fs::create_directory(folder.place().data_dir);
        const int fd = open(folder.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        ASSERT_EQ(write(fd, c.address, strlen(c.address)), static_cast<ssize_t>(strlen(c.address)));
        auto claim = claim_instance(folder.place(), {{"a"}, "/"}, Serve::Now, short_limits());
        EXPECT_EQ(claim.role, InstanceClaim::Role::Refused);
        EXPECT_EQ(claim.exit_code, 1);
        EXPECT_EQ(claim.problem.rfind("The program already runs on the data folder " +
                                          folder.place().data_dir.string() +
                                          " and this start cannot reach it: " + c.why,
                                      0),
                  0u)
            << claim.problem;
        EXPECT_EQ(claim.server, nullptr);
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder.socket())));
        close(fd);
    }
}

TEST(SingleInstance, WhatIsNoLockFileInTheLocksPlaceIsNamedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* problem;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "is not a regular file"},
        {"a link that leads nowhere",
         [](const fs::path& p) { fs::create_symlink("/nonexistent/lock", p); },
         "is a symbolic link, which is not followed"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "could not be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        fs::create_directory(folder.place().data_dir);
        const fs::path lock = folder.lock();
        c.make(lock);
        struct stat before {};
        ASSERT_EQ(lstat(lock.c_str(), &before), 0);
        auto claim = claim_instance(folder.place(), {{"a"}, "/"});
        EXPECT_NE(claim.problem.find(lock.string() + " " + c.problem), std::string::npos)
            << claim.problem;
        EXPECT_EQ(claim.role, InstanceClaim::Role::Refused);
        EXPECT_EQ(claim.exit_code, 1);
        struct stat after {};
        ASSERT_EQ(lstat(lock.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // A data folder that cannot be made holds no lock.
    Folder folder;
    test::write_all(folder.path() / "file", "");
    const InstancePlace place{folder.path() / "file" / "data", folder.socket(), "brindlecove.test"};
    auto claim = claim_instance(place, {{"a"}, "/"});
    EXPECT_EQ(claim.role, InstanceClaim::Role::Refused);
    EXPECT_EQ(claim.problem.rfind(
                  "The data folder " + place.data_dir.string() + " could not be made (", 0),
              0u)
        << claim.problem;
}

TEST(SingleInstance, TheSocketGoesWhenTheFirstInstanceEnds) {
    Folder folder;
    {
        auto first = claim_instance(folder.place(), {{"a"}, "/"});
        ASSERT_EQ(first.role, InstanceClaim::Role::First);
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder.socket())));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.socket())));
    auto again = claim_instance(folder.place(), {{"b"}, "/"});
    EXPECT_EQ(again.role, InstanceClaim::Role::First);
}

// An instance that has begun to end takes no more starts. The start it had
// read but not taken yet, and one made after, both wait for it to end; then
// one becomes the next instance and the other reaches it. Neither is lost to
// the ending instance.
TEST(SingleInstance, StartsDuringAnInstancesEndGoToTheNextInstance) {
    Folder folder;
    std::promise<InstanceServer::TakeStart> untaken;  // read, not yet taken by the program
    auto first = claim_instance(folder.place(), {{"first"}, "/"});
    ASSERT_EQ(first.role, InstanceClaim::Role::First);
    first.server->receive(
        [&](SecondStart, InstanceServer::TakeStart take) { untaken.set_value(std::move(take)); });
    Received next;
    auto start = [&](const SecondStart& made) {
        return std::async(std::launch::async, [&, made] {
            auto claim = claim_instance(folder.place(), made);
            if (claim.server) claim.server->receive(next.callback());
            return claim;
        });
    };
    const SecondStart before{{"b", "brindlecove://before"}, "/before"};
    const SecondStart after{{"b", "brindlecove://after"}, "/after"};
    auto made_before = start(before);
    auto take = untaken.get_future();
    ASSERT_EQ(take.wait_for(5s), std::future_status::ready);

    first.server->stop_taking_starts();
    EXPECT_EQ(test::read_all(folder.lock()), kEndingMark);
    EXPECT_FALSE(take.get()());  // given back: the ending program must not handle it
    auto made_after = start(after);
    EXPECT_EQ(made_before.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(made_after.wait_for(0ms), std::future_status::timeout);

    first.server.reset();  // the instance ends
    InstanceClaim claims[] = {made_before.get(), made_after.get()};
    const bool before_is_next = claims[0].role == InstanceClaim::Role::First;
    EXPECT_EQ(claims[before_is_next ? 1 : 0].role, InstanceClaim::Role::HandedOver)
        << claims[0].problem << claims[1].problem;
    EXPECT_EQ(next.wait_for(1), std::vector<SecondStart>{before_is_next ? after : before});
}

// Whatever runtime folder each start has (another one, one too long for a
// socket address, none of its own) and whatever spelling of the data folder,
// one data folder makes one instance, and a later start reaches it.
TEST(SingleInstance, OneDataFolderIsOneInstanceWhateverTheRuntimeFolder) {
    Folder folder, other;
    const fs::path data = folder.place().data_dir;
    fs::create_directories(data);
    fs::create_directory_symlink(data, other.path() / "spelled");
    const fs::path too_long = folder.path() / std::string(100, 'r') / "brindlecove.test.socket";
    struct Case {
        const char* name;
        fs::path first_socket;
        fs::path second_data;
        fs::path second_socket;
    };
    const Case cases[] = {
        {"another runtime folder", folder.socket(), data, other.socket()},
        {"a runtime folder too long", folder.socket(), data, too_long},
        {"no runtime folder of its own", folder.socket(), data, ""},
        {"the first with a runtime folder too long", too_long, data, folder.socket()},
        {"neither with a runtime folder", "", data, ""},
        {"another spelling of the data folder", folder.socket(), other.path() / "spelled",
         other.socket()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received received;
        auto first = first_at({data, c.first_socket, "brindlecove.test"}, received);
        ASSERT_EQ(first.role, InstanceClaim::Role::First) << first.problem;
        EXPECT_EQ(first.problem, "");
        const std::string address = test::read_all(folder.lock());
        // The socket file, then an abstract socket beside it that no removed
        // file takes away.
        const std::string beside = folder.socket().string() + "\n@brindlecove.test.socket.";
        if (c.first_socket == folder.socket()) {
            EXPECT_EQ(address.rfind(beside, 0), 0u) << address;
            EXPECT_EQ(address.size(), beside.size() + 32 + 1) << address;
        } else {  // an abstract socket with a name no one can guess
            EXPECT_EQ(address.size(), std::string("@brindlecove.test.").size() + 32 + 1) << address;
        }

        const SecondStart link{{"b", "brindlecove://me"}, "/"};
        auto second = claim_instance({c.second_data, c.second_socket, "brindlecove.test"}, link);
        EXPECT_EQ(second.role, InstanceClaim::Role::HandedOver) << second.problem;
        EXPECT_EQ(second.exit_code, 0);
        EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{link});
        EXPECT_FALSE(fs::exists(fs::symlink_status(other.socket())));
    }
}

// A holder that runs as another user (a start through sudo on this user's
// data folder) is neither joined nor replaced.
TEST(SingleInstance, AnInstanceOfAnotherUserOnTheDataFolderRefusesTheStart) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TempDir shared("brindle-instance-shared");
    chmod(shared.path().c_str(), 0755);
    const InstancePlace place{shared.path() / "data", "", "brindlecove.test"};
    fs::create_directory(place.data_dir);
    ASSERT_EQ(chown(place.data_dir.c_str(), kNobody, kNobody), 0);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(done[1]);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(90);
        auto claim = claim_instance(place, {{"nobody's"}, "/"});
        (void)!write(ready[1], claim.role == InstanceClaim::Role::First ? "y" : "n", 1);
        char byte;
        (void)!read(done[0], &byte, 1);
        _exit(0);
    }
    char first = 0;
    ASSERT_EQ(read(ready[0], &first, 1), 1);
    ASSERT_EQ(first, 'y');
    auto claim = claim_instance(place, {{"root's", "brindlecove://me"}, "/"});
    EXPECT_EQ(claim.role, InstanceClaim::Role::Refused);
    EXPECT_EQ(claim.exit_code, 1);
    EXPECT_NE(claim.problem.find("cannot reach it: it runs as another user."), std::string::npos)
        << claim.problem;
    close(done[1]);
    waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0]}) close(fd);
}

// A restart stops serving but keeps the socket listening and the lock held,
// and hands both on: a start made meanwhile waits in the queue and reaches
// the program that takes them over.
TEST(SingleInstance, ARestartHandsItsClaimOnAndStartsMeanwhileReachTheNewProgram) {
    Folder folder;
    Received before;
    auto first = first_at(folder.place(), before);
    ASSERT_EQ(first.role, InstanceClaim::Role::First);
    const HeldInstance held = first.server->release();
    first.server.reset();  // nothing of the claim goes with the old server
    const SecondStart meanwhile{{"b", "brindlecove://queue"}, "/meanwhile"};
    // The start ends once the new program has taken it.
    auto second = std::async(std::launch::async,
                             [&] { return claim_instance(folder.place(), meanwhile).role; });

    auto handed = hand_on(held);
    ASSERT_TRUE(handed) << handed.error();
    // What the launcher checks before it passes the claim on unclaimed.
    auto checked = take_handed_instance(*handed, folder.place());
    ASSERT_TRUE(checked) << checked.error();
    auto adopted = adopt_instance(*handed, folder.place());
    ASSERT_TRUE(adopted) << adopted.error();
    Received after;
    (*adopted)->receive(after.callback());
    EXPECT_EQ(after.wait_for(1), std::vector<SecondStart>{meanwhile});
    EXPECT_EQ(second.get(), InstanceClaim::Role::HandedOver);
    EXPECT_TRUE(before.wait_for(1, 100ms).empty());
}

// A launcher's claim, held for the program it starts.
HeldInstance held_at(const InstancePlace& place) {
    auto claim = claim_instance(place, {{"launcher"}, "/"}, Serve::Later);
    EXPECT_EQ(claim.role, InstanceClaim::Role::First) << claim.problem;
    EXPECT_EQ(claim.server, nullptr);
    return claim.held;
}

bool closes_on_exec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(InstanceAdoption, TheProgramServesTheSocketItsLauncherClaimed) {
    Folder folder;
    const HeldInstance held = held_at(folder.place());
    auto handed = hand_on(held);
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(*handed, std::to_string(held.listen_fd) + "," + std::to_string(held.lock_fd));
    EXPECT_FALSE(closes_on_exec(held.listen_fd));
    EXPECT_FALSE(closes_on_exec(held.lock_fd));
    // A link that comes while the program is still loading waits in the queue.
    const SecondStart early{{"b", "brindlecove://queue"}, "/early"};
    auto early_start =
        std::async(std::launch::async, [&] { return claim_instance(folder.place(), early); });
    ASSERT_TRUE(test::wait_until([&] {  // it waits in the queue
        pollfd queue{held.listen_fd, POLLIN, 0};
        return poll(&queue, 1, 0) == 1;
    }));
    // The launcher made the socket non-blocking; the program must not rely on it.
    fcntl(held.listen_fd, F_SETFL, fcntl(held.listen_fd, F_GETFL) & ~O_NONBLOCK);

    auto adopted = adopt_instance(*handed, folder.place());
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_TRUE(closes_on_exec(held.listen_fd));
    EXPECT_TRUE(closes_on_exec(held.lock_fd));
    EXPECT_NE(fcntl(held.listen_fd, F_GETFL) & O_NONBLOCK, 0);
    Received received;
    (*adopted)->receive(received.callback());
    const SecondStart later{{"c", "brindlecove://me"}, "/later"};
    EXPECT_EQ(claim_instance(folder.place(), later).role, InstanceClaim::Role::HandedOver);
    EXPECT_EQ(received.wait_for(2), (std::vector<SecondStart>{early, later}));
    const auto early_claim = early_start.get();  // it ended once the program took it
    EXPECT_EQ(early_claim.role, InstanceClaim::Role::HandedOver);
    EXPECT_EQ(early_claim.exit_code, 0) << early_claim.problem;
    adopted->reset();
    EXPECT_EQ(claim_instance(folder.place(), {{"d"}, "/"}).role, InstanceClaim::Role::First);
}

// A claim held for a program that never served it (it could not start): a
// start waiting in its queue is not lost with it; it becomes the next
// instance.
TEST(InstanceAdoption, AStartQueuedOnAClaimNoProgramServedBecomesTheNextInstance) {
    Folder folder;
    const HeldInstance held = held_at(folder.place());
    auto queued = std::async(std::launch::async, [&] {
        return claim_instance(folder.place(), {{"b"}, "/"});
    });
    ASSERT_TRUE(test::wait_until([&] {
        pollfd queue{held.listen_fd, POLLIN, 0};
        return poll(&queue, 1, 0) == 1;
    }));
    close(held.listen_fd);
    close(held.lock_fd);
    const auto claim = queued.get();
    EXPECT_EQ(claim.role, InstanceClaim::Role::First) << claim.problem;
    EXPECT_NE(claim.server, nullptr);
}

TEST(InstanceAdoption, TextsThatDoNotNameTwoDescriptorsAreRefusedAndCloseNothing) {
    Folder folder;
    const HeldInstance held = held_at(folder.place());
    const std::string l = std::to_string(held.listen_fd), k = std::to_string(held.lock_fd);
    for (const std::string& text : std::vector<std::string>{
             "", l, l + ",", "," + k, l + ";" + k, " " + l + "," + k, l + "," + k + " ",
             "+" + l + "," + k, l + ",-" + k, l + "," + k + ",9", l + "," + l, "1,2",
             "0x" + l + "," + k, "99999999999," + k, l + ",four"}) {
        auto adopted = adopt_instance(text, folder.place());
        ASSERT_FALSE(adopted) << text;
        EXPECT_NE(adopted.error().find("does not name two descriptors"), std::string::npos)
            << adopted.error();
    }
    EXPECT_GE(fcntl(held.listen_fd, F_GETFD), 0);
    EXPECT_GE(fcntl(held.lock_fd, F_GETFD), 0);
    close(held.listen_fd);
    close(held.lock_fd);
}

// Descriptors that are not the claim are refused and closed, and the program
// then claims the instance by itself.
TEST(InstanceAdoption, WrongOrClosedDescriptorsFallBackToAClaimOfItsOwn) {
    struct Named {
        int listen_fd;
        int lock_fd;
    };
    struct Case {
        const char* name;
        // The descriptors named, from a fresh claim; may open some of its own.
        std::function<Named(const HeldInstance&, const Folder&)> named;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"closed",
         [](const HeldInstance& held, const Folder&) {
             close(held.listen_fd);
             close(held.lock_fd);
             return Named{held.listen_fd, held.lock_fd};
         },
         "is not open"},
        {"swapped",
         [](const HeldInstance& held, const Folder&) {
             return Named{held.lock_fd, held.listen_fd};
         },
         "is not the lock file"},
        {"a connected socket",
         [](const HeldInstance& held, const Folder& folder) {
             return Named{raw_connect(folder.socket()), held.lock_fd};
         },
         "is not a listening Unix stream socket"},
        {"another socket",
         [](const HeldInstance& held, const Folder& folder) {
             const HeldInstance other = held_at(
                 {folder.path() / "other", folder.path() / "other.socket", "brindlecove.test"});
             close(other.lock_fd);
             return Named{other.listen_fd, held.lock_fd};
         },
         "is not bound at the address in the lock file"},
        {"another file",
         [](const HeldInstance& held, const Folder&) {
             return Named{held.listen_fd, open("/dev/null", O_RDONLY | O_CLOEXEC)};
         },
         "is not the lock file"},
        {"a lock it does not hold",
         [](const HeldInstance& held, const Folder& folder) {
             return Named{held.listen_fd, open(folder.lock().c_str(), O_RDWR | O_CLOEXEC)};
         },
         "held by another process"},
    };
    for (const auto& c : cases) {
        Folder folder;
        const HeldInstance held = held_at(folder.place());
        const Named named = c.named(held, folder);
        auto adopted = adopt_instance(
            std::to_string(named.listen_fd) + "," + std::to_string(named.lock_fd), folder.place());
        ASSERT_FALSE(adopted) << c.name;
        EXPECT_NE(adopted.error().find(c.reason), std::string::npos)
            << c.name << ": " << adopted.error();
        // What of the claim the text did not name is still the test's to close.
        for (int fd : {held.listen_fd, held.lock_fd})
            if (fd != named.listen_fd && fd != named.lock_fd) close(fd);
        auto own = claim_instance(folder.place(), {{"program"}, "/"});
        EXPECT_EQ(own.role, InstanceClaim::Role::First) << c.name << ": " << own.problem;
    }
}

// A connected client that has the instance's Heard waiting unread.
int heard_client(const fs::path& socket) {
    const int fd = raw_connect(socket);
    pollfd heard{fd, POLLIN, 0};
    EXPECT_EQ(poll(&heard, 1, 5000), 1);
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        sent += static_cast<size_t>(n);
    }
}

// Whatever became of its socket file, a live instance is reached: it also
// listens on an abstract socket its lock file names.
TEST(SingleInstance, AStartReachesTheInstanceWhateverHappenedToItsSocketFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& socket) { fs::remove(socket); }},
        {"a file in its place",
         [](const fs::path& socket) {
             fs::remove(socket);
             test::write_all(socket, "");
         }},
        {"a dead socket in its place",
         [](const fs::path& socket) {
             fs::remove(socket);
             auto other = listen_at(socket.string());
             ASSERT_TRUE(other) << other.error();
             close(*other);
         }},
        {"its folder emptied and gone",
         [](const fs::path& socket) { fs::remove_all(socket.parent_path()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const InstancePlace place{folder.path() / "data", folder.path() / "run" / "x.socket",
                                  "brindlecove.test"};
        fs::create_directories(place.socket.parent_path());
        Received received;
        auto first = first_at(place, received);
        ASSERT_EQ(first.role, InstanceClaim::Role::First) << first.problem;
        c.change(place.socket);
        const SecondStart link{{"b", "brindlecove://me"}, "/"};
        auto second = claim_instance(place, link);
        EXPECT_EQ(second.role, InstanceClaim::Role::HandedOver) << second.problem;
        EXPECT_EQ(second.exit_code, 0);
        EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{link});
    }
}

// The cap holds on the socket, not only in the decoder: a message of exactly
// kMaxSecondStartBytes is taken, one byte more is refused, whether the
// sender ends it or closes after it.
TEST(SingleInstance, AMessageAtTheCapIsTakenAndOneByteMoreIsRefused) {
    // A start whose message is `size` bytes.
    auto start_of = [](size_t size) {
        SecondStart start{{"/opt/brindlecove", ""}, "/"};
        start.args[1] = std::string(size - encode_second_start(start).size(), 'x');
        return start;
    };
    struct Case {
        size_t size;
        bool ended;  // kMessageEnd after it; otherwise the sender closes
        bool taken;
    };
    const Case cases[] = {{kMaxSecondStartBytes, true, true},
                          {kMaxSecondStartBytes, false, true},
                          {kMaxSecondStartBytes + 1, true, false},
                          {kMaxSecondStartBytes + 1, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.ended ? " ended" : " closed"));
        Folder folder;
        Received received;
        auto first = first_at(folder.place(), received);
        ASSERT_EQ(first.role, InstanceClaim::Role::First);
        const SecondStart start = start_of(c.size);
        ASSERT_EQ(encode_second_start(start).size(), c.size);
        const int fd = raw_connect(folder.socket());
        send_all(fd, encode_second_start(start) + (c.ended ? std::string(1, kMessageEnd) : ""));
        if (!c.ended) shutdown(fd, SHUT_WR);
        char answers[2] = {};
        ASSERT_EQ(recv(fd, answers, 1, MSG_WAITALL), 1);
        ASSERT_EQ(recv(fd, answers + 1, 1, MSG_WAITALL), 1);
        close(fd);
        EXPECT_EQ(answers[0], static_cast<char>(Answer::Heard));
        EXPECT_EQ(answers[1], static_cast<char>(c.taken ? Answer::Taken : Answer::Refused));
        EXPECT_EQ(received.wait_for(1, c.taken ? 5000ms : 200ms).size(), c.taken ? 1u : 0u);
    }
    // The start itself sends one at the cap, and leaves one byte more out.
    Folder folder;
    Received received;
    auto first = first_at(folder.place(), received);
    ASSERT_EQ(first.role, InstanceClaim::Role::First);
    auto at_cap = claim_instance(folder.place(), start_of(kMaxSecondStartBytes));
    EXPECT_EQ(at_cap.exit_code, 0) << at_cap.problem;
    auto over = claim_instance(folder.place(), start_of(kMaxSecondStartBytes + 1));
    EXPECT_EQ(over.exit_code, 1);
    EXPECT_NE(over.problem.find("too large"), std::string::npos) << over.problem;
    const auto got = received.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], start_of(kMaxSecondStartBytes));
    EXPECT_EQ(got[1].args, std::vector<std::string>{"/opt/brindlecove"});
}

// A sender that closes right after its message, with the instance's answer
// unread (its connection then ends with a reset), still has its start taken.
TEST(SingleInstance, EveryWholeMessageIsTakenWhetherOrNotItsSenderReadsTheAnswer) {
    Folder folder;
    Received received;
    auto first = first_at(folder.place(), received);
    ASSERT_EQ(first.role, InstanceClaim::Role::First);
    constexpr int kStarts = 40;
    for (int i = 0; i < kStarts; ++i) {
        const int fd = heard_client(folder.socket());
        const std::string message = encode_second_start({{"b", std::to_string(i)}, "/"});
        // Half end their message, half just close.
        send_all(fd, i % 2 ? message + kMessageEnd : message);
        close(fd);
    }
    EXPECT_EQ(received.wait_for(kStarts).size(), static_cast<size_t>(kStarts));
}

// An instance that does not take a start in time (its loop hangs, or it is
// stopped): the start withdraws it and says so, and the instance never
// takes it later. The next start, once the instance answers, is taken.
TEST(SingleInstance, AStartNotTakenInTimeIsWithdrawnAndNeverTakenLater) {
    Folder folder;
    std::mutex mutex;
    std::vector<InstanceServer::TakeStart> held;  // a loop that does not come to them
    std::stop_source stop;                        // the start's user gives up
    auto first = claim_instance(folder.place(), {{"first"}, "/"});
    ASSERT_EQ(first.role, InstanceClaim::Role::First);
    first.server->receive([&](SecondStart start, InstanceServer::TakeStart take) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(take));
        if (start.cwd == "/given-up") stop.request_stop();
    });
    auto claim = claim_instance(folder.place(), {{"b", "brindlecove://me"}, "/"}, Serve::Now,
                                short_limits());
    EXPECT_EQ(claim.role, InstanceClaim::Role::Unanswered);
    EXPECT_EQ(claim.exit_code, 1);
    EXPECT_NE(claim.problem.find("does not answer yet (it did not take the start within 300 "
                                 "milliseconds), so this start was withdrawn."),
              std::string::npos)
        << claim.problem;
    // Given up once the instance holds it, untaken.
    auto stopped =
        claim_instance(folder.place(), {{"c"}, "/given-up"}, Serve::Now, {}, stop.get_token());
    EXPECT_EQ(stopped.role, InstanceClaim::Role::Unanswered);
    EXPECT_NE(stopped.problem.find("does not answer yet (this start was given up first)"),
              std::string::npos)
        << stopped.problem;
    std::lock_guard lock(mutex);
    ASSERT_FALSE(held.empty());
    for (auto& take : held) EXPECT_FALSE(take());
}

// Whether every thread of `pid` is stopped by a signal ("T" in its stat).
bool all_threads_stopped(pid_t pid) {
    std::error_code error;
    bool any = false;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto end = line.rfind(')');
        if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T')
            return false;
        any = true;
    }
    return any && !error;
}

// A whole instance stopped (SIGSTOP): the start gives up and withdraws what
// sits unread in the socket; thawed, the instance never takes it, and takes
// the next start.
TEST(SingleInstance, AStoppedInstanceThawedTakesNoWithdrawnStart) {
    Folder folder;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        Received received;
        auto claim = first_at(folder.place(), received);
        (void)!write(ready[1], claim.role == InstanceClaim::Role::First ? "y" : "n", 1);
        const auto got = received.wait_for(1, 20s);
        _exit(got.size() == 1 && got[0].cwd == "/next" ? 0 : 10 + static_cast<int>(got.size()));
    }
    char first = 0;
    ASSERT_EQ(read(ready[0], &first, 1), 1);
    ASSERT_EQ(first, 'y');
    ASSERT_EQ(kill(holder, SIGSTOP), 0);
    // The signal is sent, not yet obeyed: a thread of the holder that runs on
    // another core could still take the start below.
    ASSERT_TRUE(test::wait_until([&] { return all_threads_stopped(holder); }, 10s));
    auto given_up =
        claim_instance(folder.place(), {{"b"}, "/given-up"}, Serve::Now, short_limits());
    EXPECT_EQ(given_up.role, InstanceClaim::Role::Unanswered) << given_up.problem;
    ASSERT_EQ(kill(holder, SIGCONT), 0);
    auto next = claim_instance(folder.place(), {{"b"}, "/next"});
    EXPECT_EQ(next.role, InstanceClaim::Role::HandedOver) << next.problem;
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 99, 0);
    close(ready[0]);
    close(ready[1]);
}

// A start that finds the instance ending waits for it, within its limit:
// it becomes the next instance when the holder ends in time, and otherwise
// ends with a sentence, never as a second instance.
TEST(SingleInstance, AStartWaitsForAnEndingInstanceWithinItsLimit) {
    struct Case {
        const char* name;
        bool ends;
        bool stopped;
        InstanceClaim::Role role;
        const char* why;
    };
    const Case cases[] = {
        {"it ends", true, false, InstanceClaim::Role::First, ""},
        {"it does not end", false, false, InstanceClaim::Role::Refused,
         "it is ending and did not end within 300 milliseconds."},
        {"the start is stopped", false, true, InstanceClaim::Role::Refused,
         "it is ending and has not ended yet."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        auto first = claim_instance(folder.place(), {{"first"}, "/"});
        ASSERT_EQ(first.role, InstanceClaim::Role::First);
        first.server->stop_taking_starts();
        std::stop_source stop;
        if (c.stopped) stop.request_stop();
        InstanceLimits limits = short_limits();
        if (c.ends) limits.ending = 30s;
        auto waiting = std::async(std::launch::async, [&] {
            return claim_instance(folder.place(), {{"b"}, "/"}, Serve::Now, limits,
                                  stop.get_token());
        });
        if (c.ends) {
            EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
            first.server.reset();
        }
        auto claim = waiting.get();
        EXPECT_EQ(claim.role, c.role) << claim.problem;
        EXPECT_NE(claim.problem.find(c.why), std::string::npos) << claim.problem;
        if (c.role != InstanceClaim::Role::First) {
            EXPECT_EQ(test::read_all(folder.lock()), kEndingMark);
        }
    }
}

int no_locks(int, int) {
    errno = ENOLCK;
    return -1;
}

// A data folder whose file system gives no locks: the lock is taken in the
// runtime folder, the first start says once that two computers could both
// run, and later starts on this computer reach it.
TEST(SingleInstance, ADataFolderWithoutLocksTakesTheLockInTheRuntimeFolder) {
    Folder folder;
    InstancePlace place = folder.place();
    place.lock_data_dir = no_locks;
    Received received;
    auto first = first_at(place, received);
    ASSERT_EQ(first.role, InstanceClaim::Role::First) << first.problem;
    EXPECT_EQ(first.problem, "The data folder " + place.data_dir.string() +
                                 " gives no locks, so the instance lock is taken in " +
                                 (folder.path() / "brindlecove.test.lock").string() +
                                 " instead: two computers that share the data folder could both "
                                 "run the program on it.");
    const SecondStart link{{"b", "brindlecove://me"}, "/"};
    auto second = claim_instance(place, link);
    EXPECT_EQ(second.role, InstanceClaim::Role::HandedOver) << second.problem;
    EXPECT_EQ(second.problem, "");
    EXPECT_EQ(received.wait_for(1), std::vector<SecondStart>{link});
    first.server.reset();

    // A launcher's claim there is handed on to its program like any other.
    const HeldInstance held = held_at(place);
    auto handed = hand_on(held);
    ASSERT_TRUE(handed) << handed.error();
    auto adopted = adopt_instance(*handed, place);
    EXPECT_TRUE(adopted) << adopted.error();
    adopted->reset();

    // Without a runtime folder there is nowhere else to take it.
    place.socket.clear();
    auto nowhere = claim_instance(place, link);
    EXPECT_EQ(nowhere.role, InstanceClaim::Role::Refused);
    EXPECT_NE(nowhere.problem.find("gives no locks, and there is no runtime folder"),
              std::string::npos)
        << nowhere.problem;
}

}  // namespace
}  // namespace bc::fw
