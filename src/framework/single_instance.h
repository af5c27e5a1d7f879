#pragma once
// One running instance per data folder. The data folder carries the lock
// that decides it: a lock file inside it, held by the instance for its whole
// life. The lock is on the file itself, so no other spelling of the folder,
// no other runtime folder and no other user's start can make a second
// instance share it; a lock left by an instance that crashed goes with its
// process. Where the data folder's file system gives no locks (a network
// file system without a lock service), the lock file is in the runtime
// folder instead, and the claim says once that two computers sharing the
// data folder could then both run.
//
// The instance listens on a Unix socket, and writes where into the lock
// file: a socket file in the user's runtime folder, named after the
// identifier and the data folder, with an abstract socket beside it that no
// removed file can take away; or, where no such file can be had (no private
// folder, a path too long for a socket address), an abstract socket alone.
// A later start that cannot take the lock hands over its arguments, working
// folder and activation token, and ends once the instance has taken them;
// the exchange, its answers and its limits are in instance_protocol.h. Both
// ends check the peer's uid with SO_PEERCRED. A start that can neither take
// the lock nor reach its holder ends with a sentence that says why, never as
// a second instance.
//
// The claim may also be made by a small launcher that loads no toolkit: it
// hands a second start over in a few milliseconds, and when it is first it
// starts the program with the socket and the lock still open, named in
// kInstanceFdsVariable; the program adopts them instead of claiming again.
#include <sys/file.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/instance_protocol.h"
#include "framework/second_start.h"
#include "support/result.h"

namespace bc::fw {

// The lock file in the data folder. Its content is the holder's addresses,
// one a line: a socket file's path, or "@" and an abstract socket's name.
inline constexpr const char* kInstanceLockFile = "instance.lock";

// The folder for the socket file: `runtime_dir` ($XDG_RUNTIME_DIR) when it
// is a folder (not a link) owned by this user with no access for anyone
// else; otherwise /tmp/<identifier>-<uid>, made with mode 0700 when missing
// and used only when it passes the same check.
Result<std::filesystem::path> instance_folder(const char* runtime_dir,
                                              const std::string& identifier);

// The socket file's name: the identifier and a hash of the data folder's
// canonical path, so copies with other data folders (test runs, portable
// copies) listen side by side.
std::string instance_socket_file(const std::string& identifier,
                                 const std::filesystem::path& data_dir);

// Where an instance is claimed.
struct InstancePlace {
    std::filesystem::path data_dir;  // holds kInstanceLockFile; made when missing
    // The socket file the first instance listens on; empty, or a path too
    // long for a socket address, gives an abstract socket instead.
    std::filesystem::path socket;
    std::string identifier;  // starts the abstract socket's name
    // How the lock in the data folder is taken: flock(2). Tests stand in a
    // file system that gives no locks.
    int (*lock_data_dir)(int fd, int operation) = ::flock;
    std::filesystem::path lock() const { return data_dir / kInstanceLockFile; }
    // Where the lock is taken when the data folder's file system gives none:
    // beside the socket file, named like it; empty without a runtime folder.
    std::filesystem::path runtime_lock() const;
};

// The first instance's listening socket and the lock it holds, not served
// (any more); whoever holds them closes them.
struct HeldInstance {
    int listen_fd = -1;
    int lock_fd = -1;
};

// The listening end, owned by the first instance. Each connection is served
// on its own (one silent or slow peer delays no other) and is dropped when
// it has not delivered its message within its deadline. A start read whole
// waits, its peer with it, until the program takes it or its sender
// withdraws it: the peer ends only once the start is this instance's, so no
// start is lost to an instance that ends or restarts meanwhile (it goes to
// the next one instead), and a start whose sender gave up is never taken.
class InstanceServer {
  public:
    // Called right before the start is handled, on the thread that handles
    // it: true when the start is this instance's (its peer is told so),
    // false when the instance gave it back meanwhile (it must not be
    // handled: the peer hands it to the next instance).
    using TakeStart = std::function<bool()>;
    using OnStart = std::function<void(SecondStart, TakeStart)>;
    // `address` as the lock file gives it. A socket file gets an abstract
    // socket beside it, named second in the lock file.
    InstanceServer(std::string address, int listen_fd, int lock_fd, InstanceLimits limits = {});
    // Stops listening, removes the socket file and gives up the lock.
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Where accepted messages go, on the server's thread; messages that
    // arrived before a receiver was set are handed to it at once.
    void receive(OnStart on_start);

    // Stops serving and gives the socket and the lock back, still open and
    // listening, for a program this process becomes: starts that come
    // meanwhile, and those not taken yet, wait in the socket's queue.
    HeldInstance release();

    // For an instance that has begun to end: gives back the starts not taken
    // yet, stops listening and marks the lock file (kEndingMark), which it
    // keeps until it ends. Later starts wait for it to end and become the
    // next instance. Any thread; once is enough.
    void stop_taking_starts();

  private:
    struct Waiting;  // starts read whole, not taken yet; shared with their TakeStart
    void serve();
    void stop();
    void await_taking(int peer, SecondStart start);
    void deliver(SecondStart start, TakeStart take);

    std::string m_address;
    int m_listen_fd;
    int m_abstract_fd = -1;  // beside a socket file
    int m_lock_fd;
    InstanceLimits m_limits;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    OnStart m_on_start;
    std::vector<std::pair<SecondStart, TakeStart>> m_undelivered;
    std::shared_ptr<Waiting> m_waiting;
    std::mutex m_life_mutex;  // stop, release and stop_taking_starts, from any thread
    std::thread m_thread;
};

struct InstanceClaim {
    enum class Role {
        First,       // this process is the instance; `server` (or `held`) is set
        HandedOver,  // the instance got a message: end with `exit_code`
        Refused,     // neither the lock nor its holder could be had: end with `exit_code`
        Unanswered,  // the instance did not take the start in time: withdrawn, end with 1
    };
    Role role = Role::Refused;
    std::unique_ptr<InstanceServer> server;
    HeldInstance held;  // First with Serve::Later
    int exit_code = 1;
    std::string problem;  // Refused and incomplete hand-overs: one sentence
};

// Becomes the instance of `place`, or hands `start` to the running one.
// Arguments too large for one message are not sent: the running instance
// gets a plain start (it shows its window), and the claim ends with 1 and
// says why. With Serve::Later a first instance gets the socket and the lock
// in `held` instead of a server. Every wait is bounded by `limits`; `stop`
// ends the claim early (a start not taken yet is withdrawn).
enum class Serve { Now, Later };
InstanceClaim claim_instance(const InstancePlace& place, const SecondStart& start,
                             Serve serve = Serve::Now, const InstanceLimits& limits = {},
                             std::stop_token stop = {});

// Where a launcher (or a program that restarts through it) names the held
// socket and lock for the program it starts: "<listening socket>,<lock>",
// two descriptor numbers.
inline constexpr const char* kInstanceFdsVariable = "BRINDLECOVE_INSTANCE_FDS";

// Lets the held descriptors cross into a program this process executes;
// gives the variable's text for them.
Result<std::string> hand_on(const HeldInstance& held);

// The claim handed to this process. `handed` is the variable's text; the
// descriptors it names must be the lock file of `place`, locked by this
// process, and a listening Unix stream socket bound at the address the lock
// file gives. Anything else is refused with the reason, and the descriptors
// it names are closed, so this process can claim the instance itself.
Result<HeldInstance> take_handed_instance(std::string_view handed, const InstancePlace& place);

// The same, served by this process: the descriptors become close-on-exec.
Result<std::unique_ptr<InstanceServer>> adopt_instance(std::string_view handed,
                                                       const InstancePlace& place);

}  // namespace bc::fw
