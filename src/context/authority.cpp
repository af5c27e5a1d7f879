/*
 * Checks each command call against permission manifests and grants. build_authority assembles the
 * application and stock manifests and uses a grant-less authority to resolve each capability's
 * references into command keys. It then stores one local grant per command, and add_remote_grant
 * later extends the same tables under the mutex. allows consults the denial table before the grant
 * table, so a matching denial always wins, and a command absent from the grants is refused.
 */
#include "context/authority.h"

#include <algorithm>

namespace bc::ctx {

bool CommandGrant::matches(const Caller& caller) const {
    // A local grant matches only our own pages; a remote grant matches only a non-local caller
    // whose origin fits its origin pattern, and a remote grant without a pattern never matches.
    if (kind == CallerKind::Local) {
        if (!caller.local) return false;
    } else if (caller.local || !remote || !remote->matches(caller.origin)) {
        return false;
    }
    // Besides the caller kind, the window label must fit one of the grant's window patterns, so a
    // grant with no window patterns matches no caller.
    return std::any_of(windows.begin(), windows.end(),
                       [&](const WildcardPattern& p) { return p.matches(caller.window_label); });
}

CommandAuthority::CommandAuthority(std::map<std::string, PermissionManifest> manifests,
                                   CommandGrants granted, CommandGrants denied)
    : m_manifests(std::move(manifests)),
      m_granted(std::move(granted)),
      m_denied(std::move(denied)) {}

namespace {

// The transparent comparator lets the map be searched with the string_view directly; a command
// with no list gives false.
bool any_matches(const CommandGrants& grants, std::string_view command, const Caller& caller) {
    const auto it = grants.find(command);
    if (it == grants.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const CommandGrant& g) { return g.matches(caller); });
}

struct Reference {
    std::string_view manifest;
    std::string_view identifier;
};

Reference split_reference(std::string_view reference, std::string_view relative_to) {
    // The last colon splits: "core:event:allow-listen" gives manifest "core:event" and identifier
    // "allow-listen", while "allow-notify" has no colon and is looked up in relative_to.
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return {relative_to, reference};
    return {reference.substr(0, colon), reference.substr(colon + 1)};
}

std::string command_key(std::string_view manifest, const std::string& command) {
    // Example: command "listen" of "core:event" becomes "core:event|listen", while an application
    // command keeps its bare name, matching the keys that allows expects.
    if (manifest == kAppManifest) return command;
    return std::string(manifest) + "|" + command;
}

// Sets may name other sets; a chain this deep can only be a loop.
constexpr int kMaxSetDepth = 8;

Result<> resolve_into(const std::map<std::string, PermissionManifest>& manifests,
                      std::string_view reference, std::string_view relative_to, int depth,
                      ResolvedCommands& out) {
    const Reference ref = split_reference(reference, relative_to);
    const auto manifest = manifests.find(std::string(ref.manifest));
    const auto unknown = [&] {
        return fail("The permission \"" + std::string(reference) + "\" does not exist.");
    };
    if (manifest == manifests.end() || ref.identifier.empty()) return unknown();
    if (ref.identifier == "default") {
        if (!manifest->second.default_set) return unknown();
        // Depth counts nested default sets from 0 at the top reference, so default sets nested
        // eight deep still resolve and a ninth level fails instead of recursing without end.
        if (depth >= kMaxSetDepth)
            return fail("The permission set \"" + std::string(reference) + "\" names itself.");
        for (const auto& inner : manifest->second.default_set->permissions) {
            // Inner references resolve relative to this set's manifest, so the event default's
            // "allow-listen" finds core:event's permission; the first failure stops the walk,
            // though commands already appended stay in out.
            auto done = resolve_into(manifests, inner, manifest->first, depth + 1, out);
            if (!done) return done;
        }
        return {};
    }
    const auto permission = manifest->second.permissions.find(std::string(ref.identifier));
    if (permission == manifest->second.permissions.end()) return unknown();
    for (const auto& command : permission->second.commands_allow)
        out.allow.push_back(command_key(manifest->first, command));
    for (const auto& command : permission->second.commands_deny)
        out.deny.push_back(command_key(manifest->first, command));
    return {};
}

Result<std::vector<WildcardPattern>> compile_windows(const std::vector<std::string>& windows) {
    std::vector<WildcardPattern> patterns;
    for (const auto& window : windows) {
        auto pattern = WildcardPattern::compile(window);
        if (!pattern)
            return fail("The window pattern \"" + window + "\" cannot be used: " + pattern.error());
        patterns.push_back(std::move(*pattern));
    }
    return patterns;
}

void add_grants(CommandGrants& to, const std::vector<std::string>& commands,
                const CommandGrant& grant) {
    // Each command gets its own copy of the grant, and operator[] creates the command's list on
    // first use.
    for (const auto& command : commands) to[command].push_back(grant);
}

}  // namespace

bool CommandAuthority::allows(std::string_view command, const Caller& caller) const {
    std::lock_guard lock(m_mutex);
    // Denials are checked first under the same lock, so a matching denial overrides any grant.
    if (any_matches(m_denied, command, caller)) return false;
    return any_matches(m_granted, command, caller);
}

Result<ResolvedCommands> CommandAuthority::resolve(std::span<const std::string> references) const {
    ResolvedCommands out;
    for (const auto& reference : references) {
        // A top-level reference without a colon is read against the application manifest; the
        // first reference that fails discards everything resolved so far.
        auto done = resolve_into(m_manifests, reference, kAppManifest, 0, out);
        if (!done) return fail(done.error());
    }
    return out;
}

bool CommandAuthority::resolves(std::string_view reference) const {
    ResolvedCommands ignored;
    return resolve_into(m_manifests, reference, kAppManifest, 0, ignored).has_value();
}

Result<> CommandAuthority::add_remote_grant(const RemoteGrant& grant) {
    const auto failed = [&](const std::string& why) {
        return fail("The grant \"" + grant.identifier + "\" cannot be added: " + why);
    };
    // Everything that can fail is done before the lock is taken, so a failing grant leaves the
    // tables untouched.
    auto origin = OriginPattern::compile(grant.url_pattern);
    if (!origin) return failed(origin.error());
    auto windows = compile_windows(grant.windows);
    if (!windows) return failed(windows.error());
    auto commands = resolve(grant.permissions);
    if (!commands) return failed(commands.error());

    CommandGrant resolved;
    resolved.kind = CommandGrant::CallerKind::Remote;
    resolved.remote = std::move(*origin);
    resolved.windows = std::move(*windows);

    std::lock_guard lock(m_mutex);
    add_grants(m_granted, commands->allow, resolved);
    add_grants(m_denied, commands->deny, resolved);
    m_remote_grants.push_back(grant);
    return {};
}

CommandGrants CommandAuthority::granted_commands() const {
    std::lock_guard lock(m_mutex);
    return m_granted;
}

CommandGrants CommandAuthority::denied_commands() const {
    std::lock_guard lock(m_mutex);
    return m_denied;
}

std::vector<RemoteGrant> CommandAuthority::remote_grants() const {
    std::lock_guard lock(m_mutex);
    return m_remote_grants;
}

std::string permission_name(std::string_view command) {
    std::string name(command);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

namespace {

void add_allow_deny(PermissionManifest& manifest, std::string_view command) {
    const std::string name = permission_name(command);
    // Assignment by identifier means that a command listed twice leaves a single pair of
    // permissions.
    manifest.permissions["allow-" + name] =
        CommandPermission{"allow-" + name, {std::string(command)}, {}, std::nullopt};
    manifest.permissions["deny-" + name] =
        CommandPermission{"deny-" + name, {}, {std::string(command)}, std::nullopt};
}

}  // namespace

PermissionManifest app_manifest(std::span<const std::string_view> commands) {
    PermissionManifest manifest;
    for (std::string_view command : commands) add_allow_deny(manifest, command);
    return manifest;
}

std::map<std::string, PermissionManifest> stock_manifests() {
    PermissionManifest events;
    for (std::string_view command : {"emit", "emit_to", "listen", "unlisten"})
        add_allow_deny(events, command);
    // The default set allows all four event commands; its references resolve relative to
    // core:event.
    events.default_set = PermissionSet{
        "default", "", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}};
    std::map<std::string, PermissionManifest> manifests;
    manifests.emplace(kEventManifest, std::move(events));
    return manifests;
}

Result<std::shared_ptr<CommandAuthority>> build_authority(
    std::span<const std::string_view> commands, std::span<const LocalCapability> capabilities) {
    std::map<std::string, PermissionManifest> manifests = stock_manifests();
    manifests.emplace(kAppManifest, app_manifest(commands));
    // Resolution only reads the manifests, so a grant-less authority resolves
    // the capabilities' references before the real one is made.
    const CommandAuthority resolver(manifests, {}, {});

    // The resolver took its own copy of the manifests, so they can still be moved into the real
    // authority below.
    CommandGrants granted, denied;
    for (const auto& capability : capabilities) {
        auto windows = compile_windows(capability.windows);
        if (!windows)
            return fail("The capability \"" + capability.identifier +
                        "\" is broken: " + windows.error());
        auto resolved = resolver.resolve(capability.permissions);
        if (!resolved)
            return fail("The capability \"" + capability.identifier +
                        "\" is broken: " + resolved.error());
        CommandGrant grant;
        // All commands of a capability share one local grant, copied into each command's list; a
        // capability whose windows or references fail stops the whole build with its identifier
        // named.
        grant.kind = CommandGrant::CallerKind::Local;
        grant.windows = std::move(*windows);
        add_grants(granted, resolved->allow, grant);
        add_grants(denied, resolved->deny, grant);
    }
    return std::make_shared<CommandAuthority>(std::move(manifests), std::move(granted),
                                              std::move(denied));
}

}  // namespace bc::ctx
