#include "framework/bridge.h"

#include <algorithm>
#include <atomic>

#include "context/authority.h"
#include "support/strict_json.h"

namespace bc::fw {

std::string not_found_text(const std::string& command) {
    return "Command " + command + " not found";
}

std::string not_allowed_text(const std::string& command) {
    return "Command " + command + " not allowed by ACL";
}

std::string too_large_text(const std::string& command) {
    return "Command " + command + " refused: its arguments are larger than 1 MiB";
}

std::string invalid_args_text(const std::string& key, const std::string& command,
                              const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

std::string allow_permission_for(const std::string& command) {
    std::string id = "allow-" + command;
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

void EventListeners::listen(const std::string& event) {
    std::lock_guard lock(m_mutex);
    m_events.insert(event);
}

void EventListeners::unlisten(const std::string& event) {
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(event);
    if (it != m_events.end()) m_events.erase(it);
}

bool EventListeners::listens(const std::string& event) const {
    std::lock_guard lock(m_mutex);
    return m_events.count(event) > 0;
}

void EventListeners::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

namespace {

// A command our application manifest knows: a bare snake_case name whose
// allow-permission exists. Anything else never reaches a handler.
bool is_app_command(const ctx::CommandAuthority& authority, const std::string& command) {
    if (command.empty() ||
        command.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos)
        return false;
    return authority.resolves(allow_permission_for(command));
}

}  // namespace

Bridge::Bridge(App& app, const CommandTable& commands,
               std::shared_ptr<ctx::CommandAuthority> authority, ListenersOf listeners)
    : m_app(app), m_authority(std::move(authority)), m_listeners(std::move(listeners)) {
    // The manifests never change, so which names can be called is settled
    // here, once, and a call needs only its one look-up in the table.
    for (const auto& [name, command] : commands)
        if (is_app_command(*m_authority, name)) m_commands.emplace(name, command);
}

void Bridge::handle(const BridgeCall& call, Respond respond) {
    const ctx::Caller caller{call.window_label, call.origin, call.origin == kLocalOrigin};
    auto refuse = [&](std::string text) { respond(BridgeReply{false, nullptr, std::move(text)}); };

    const bool stock = call.command == kListenCommand || call.command == kUnlistenCommand;
    const Command* command = nullptr;
    if (!stock) {
        const auto found = m_commands.find(call.command);
        if (found == m_commands.end()) return refuse(not_found_text(call.command));
        command = &found->second;
    }
    if (!m_authority->allows(call.command, caller)) return refuse(not_allowed_text(call.command));

    // No body, or the empty object every call without arguments sends: no
    // parser is needed for that.
    Json args = Json::object();
    if (!call.body.empty() && call.body != "{}") {
        // Refused before anything is built from it: no command reads deeper
        // than a few levels, and nothing may walk an unbounded value later.
        // This one scan is the bound; the parse after it needs none of its own.
        if (!json::nesting_within(call.body, kMaxArgumentDepth))
            return refuse(invalid_args_text(
                "args", call.command,
                "nested more than " + std::to_string(kMaxArgumentDepth) + " levels deep"));
        args = Json::parse(call.body, nullptr, /*allow_exceptions=*/false);
        if (args.is_discarded() || !args.is_object())
            return refuse(invalid_args_text("args", call.command, "expected a JSON object"));
    }

    if (stock) {
        auto event = args.find("event");
        if (event == args.end() || !event->is_string())
            return refuse(invalid_args_text("event", call.command, "expected a string"));
        EventListeners* listeners = m_listeners ? m_listeners(call.window_label) : nullptr;
        if (listeners) {
            if (call.command == kListenCommand)
                listeners->listen(event->get<std::string>());
            else
                listeners->unlisten(event->get<std::string>());
        }
        return respond(BridgeReply{true, nullptr, {}});
    }

    // The handler answers exactly once; a second answer is dropped.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Invocation invocation{
        call.command,
        std::move(args),
        call.window_label,
        call.origin,
        [respond, answered](Json value) {
            if (!answered->exchange(true)) respond(BridgeReply{true, std::move(value), {}});
        },
        [respond, answered](std::string error) {
            if (!answered->exchange(true)) respond(BridgeReply{false, nullptr, std::move(error)});
        },
    };
    (*command)(m_app, invocation);
}

}  // namespace bc::fw
