#pragma once
// One running instance per user and data folder: the first start listens on
// an abstract Unix socket named after the application identifier and the user
// id; a later
// start connects, hands over its arguments and working folder, and ends.
//
// Only processes of the same user are heard (the peer's uid is checked with
// SO_PEERCRED on both ends), and a message larger than kMaxSecondStartBytes
// is dropped unread.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "framework/second_start.h"
#include "support/result.h"

namespace bc::fw {

// The abstract socket's name (without the leading zero byte): the identifier,
// the user id and a hash of the data folder. Copies with different data
// folders (test runs, portable copies) share nothing and run side by side;
// abstract names are visible machine-wide, so the user id keeps users apart.
std::string instance_socket_name(const std::string& identifier, uid_t uid,
                                 const std::string& data_dir);

// The listening end, owned by the first instance. Connections are served one
// after the other on a thread of its own; each accepted message goes to the
// callback on that thread.
class InstanceServer {
  public:
    using OnStart = std::function<void(SecondStart)>;
    InstanceServer(int fd, OnStart on_start);
    ~InstanceServer();  // stops listening and waits for the thread
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Bound to `name` and listening, or an error (EADDRINUSE: another
    // process holds the name).
    static Result<int> bind_name(const std::string& name);

  private:
    void serve();
    int m_fd;
    OnStart m_on_start;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// Sends one message to the instance listening on `name`. Fails when nobody
// listens, when the listener belongs to another user, or when the message
// could not be written whole.
Result<> send_to_instance(const std::string& name, const std::string& message);

struct InstanceClaim {
    enum class Role {
        First,       // this process listens; `server` is set
        HandedOver,  // another instance of this user got the message: end with 0
        Alone,       // the name is held by someone else: run without the service
    };
    Role role = Role::Alone;
    std::unique_ptr<InstanceServer> server;
    std::string problem;  // Alone and failed hand-overs: why
};

// Becomes the first instance, or hands `start` to the running one.
InstanceClaim claim_instance(const std::string& name, const SecondStart& start,
                             InstanceServer::OnStart on_start);

}  // namespace bc::fw
