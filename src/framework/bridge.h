#pragma once
// The command bridge, independent of the web engine: a backend hands it each
// call a page made (command name, body text, calling window and origin) and
// gets back exactly one reply. Every call is checked against the permission
// authority before the command handler sees it.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "framework/app.h"

namespace bc::ctx {
class CommandAuthority;
}

namespace bc::fw {

// The address our own pages are served from.
inline constexpr const char* kLocalOrigin = "app://pages.invalid";
inline constexpr const char* kLocalRoot = "app://pages.invalid/";

// The stock event commands a page may call (after the checked listen).
inline constexpr const char* kListenCommand = "core:event|listen";
inline constexpr const char* kUnlistenCommand = "core:event|unlisten";

// Arguments that nest deeper than this are refused with the argument error.
inline constexpr std::size_t kMaxArgumentDepth = 64;

struct BridgeCall {
    std::string command;
    std::string body;  // JSON text of the argument object; empty means {}
    std::string window_label;
    std::string origin;  // as the engine reported it
};

struct BridgeReply {
    bool ok = false;
    Json value;         // when ok
    std::string error;  // when refused or failed
};

// The events each window's current page listened to, by the checked call.
class EventListeners {
  public:
    void listen(const std::string& event);
    void unlisten(const std::string& event);
    bool listens(const std::string& event) const;
    void clear();  // a new page starts with none

  private:
    mutable std::mutex m_mutex;
    std::multiset<std::string> m_events;
};

class Bridge {
  public:
    using Respond = std::function<void(BridgeReply)>;
    using ListenersOf = std::function<EventListeners*(const std::string& window_label)>;

    // Only the commands the authority's application manifest knows are
    // kept: any other name is not found, whatever the table holds.
    Bridge(App& app, const CommandTable& commands, std::shared_ptr<ctx::CommandAuthority> authority,
           ListenersOf listeners);

    // Runs on the event-loop thread. `respond` is called exactly once, maybe
    // later and from another thread.
    void handle(const BridgeCall& call, Respond respond);

  private:
    App& m_app;
    CommandTable m_commands;
    std::shared_ptr<ctx::CommandAuthority> m_authority;
    ListenersOf m_listeners;
};

// The refusal texts the bridge answers with.
std::string not_found_text(const std::string& command);
// A call whose arguments are over the transport's 1 MiB cap.
std::string too_large_text(const std::string& command);
std::string not_allowed_text(const std::string& command);
std::string invalid_args_text(const std::string& key, const std::string& command,
                              const std::string& reason);

// "quit_now" -> "allow-quit-now".
std::string allow_permission_for(const std::string& command);

}  // namespace bc::fw
