#pragma once
// One running instance per user and data folder: the first start listens on
// a Unix socket file in the user's runtime folder, named after the
// application identifier and the data folder; a later start connects, hands
// over its arguments, working folder and activation token, and ends.
//
// The folder is the user's own and closed to everyone else, and the peer's
// uid is checked with SO_PEERCRED on both ends besides. A lock file beside
// the socket, held by the first instance for its whole life, decides who is
// first: a socket file left by an instance that crashed is simply replaced,
// and two starts at the same moment cannot both listen.
//
// The claim may also be made by a small launcher that loads no toolkit: it
// hands a second start over in a few milliseconds, and when it is first it
// starts the program with the socket and the lock still open, named in
// kInstanceFdsVariable; the program adopts them instead of claiming again.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/second_start.h"
#include "support/result.h"

namespace bc::fw {

// The folder for the socket: `runtime_dir` ($XDG_RUNTIME_DIR) when it is a
// folder (not a link) owned by this user with no access for anyone else;
// otherwise /tmp/<identifier>-<uid>, made with mode 0700 when missing and
// used only when it passes the same check.
Result<std::filesystem::path> instance_folder(const char* runtime_dir,
                                              const std::string& identifier);

// The socket file's name: the identifier and a hash of the data folder's
// canonical path, so every spelling of one folder names one instance while
// copies with other data folders (test runs, portable copies) run side by
// side.
std::string instance_socket_file(const std::string& identifier,
                                 const std::filesystem::path& data_dir);

// The listening end, owned by the first instance. Each connection is served
// on its own (one silent or slow peer delays no other) and is dropped when
// it has not delivered its message within its deadline.
class InstanceServer {
  public:
    using OnStart = std::function<void(SecondStart)>;
    InstanceServer(std::filesystem::path socket, int listen_fd, int lock_fd);
    // Stops listening, removes the socket file and gives up the lock.
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Where accepted messages go, on the server's thread; messages that
    // arrived before a receiver was set are handed to it at once.
    void receive(OnStart on_start);

  private:
    void serve();
    void deliver(SecondStart start);

    std::filesystem::path m_socket;
    int m_listen_fd;
    int m_lock_fd;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    OnStart m_on_start;
    std::vector<SecondStart> m_waiting;
    std::thread m_thread;
};

// The first instance's listening socket and the lock it holds, not served
// yet; whoever holds them closes them.
struct HeldInstance {
    int listen_fd = -1;
    int lock_fd = -1;
};

struct InstanceClaim {
    enum class Role {
        First,       // this process listens; `server` (or `held`) is set
        HandedOver,  // an instance of this user got a message: end with `exit_code`
        Alone,       // no socket could be had: run without the service
    };
    Role role = Role::Alone;
    std::unique_ptr<InstanceServer> server;
    HeldInstance held;  // First with Serve::Later
    int exit_code = 0;
    std::string problem;  // Alone and incomplete hand-overs: why
};

// Becomes the first instance on the socket at `socket`, or hands `start` to
// the running one. Arguments too large for one message are not sent: the
// running instance gets a plain start (it shows its window), and the claim
// ends with 1 and says why. With Serve::Later a first instance gets the
// socket and the lock in `held` instead of a server.
enum class Serve { Now, Later };
InstanceClaim claim_instance(const std::filesystem::path& socket, const SecondStart& start,
                             Serve serve = Serve::Now);

// Where a launcher names the held socket and lock for the program it starts:
// "<listening socket>,<lock>", two descriptor numbers.
inline constexpr const char* kInstanceFdsVariable = "BRINDLECOVE_INSTANCE_FDS";

// Lets the held descriptors cross into a program this process executes;
// gives the variable's text for them.
Result<std::string> hand_on(const HeldInstance& held);

// The instance a launcher claimed for this program. `handed` is the
// variable's text; the descriptors it names must be a listening Unix stream
// socket bound at `socket` and the lock file beside it, locked by this
// process. They become close-on-exec and are served. Anything else is
// refused with the reason, and the descriptors it names are closed, so the
// program can claim the instance itself.
Result<std::unique_ptr<InstanceServer>> adopt_instance(std::string_view handed,
                                                       const std::filesystem::path& socket);

}  // namespace bc::fw
