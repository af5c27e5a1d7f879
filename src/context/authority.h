#pragma once
// The command permission tables and the authority that the command bridge
// asks about every call before the dispatcher sees it.
//
// Permissions live in manifests found by key: the application's own
// "__app-acl__" (an allow- and a deny-permission per command) and the stock
// catalogue of the framework. A grant gives the commands of some permissions
// to callers: the static grants to our own local pages in some windows, the
// remote grants (added at run time) to the pages of one origin in some
// windows. A call is allowed when a grant of its command matches the caller
// and no denial does.
//
// Thread-safe: the manifests never change; the grants are guarded by a mutex
// that is held only while they are read or extended.
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/patterns.h"
#include "support/result.h"

namespace bc::ctx {

inline constexpr const char* kAppManifest = "__app-acl__";
inline constexpr const char* kEventManifest = "core:event";

struct CommandScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct CommandPermission {
    std::string identifier;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<CommandScope> scope;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;  // references, relative to the manifest
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, CommandPermission> permissions;  // by identifier
};

// Who is calling: the calling web view's window and the origin the engine
// reported for the page; `local` is set for our own pages.
struct Caller {
    std::string window_label;
    std::string origin;  // ASCII serialisation, "http://127.0.0.1:4817"
    bool local = false;
};

struct RemoteGrant {
    std::string identifier;
    std::string url_pattern;  // "http://127.0.0.1:4817/*"
    std::vector<std::string> windows;
    std::vector<std::string> permissions;  // "allow-notify", "core:event:allow-listen"
};

struct CommandGrant {
    enum class CallerKind { Local, Remote };
    CallerKind kind = CallerKind::Local;
    std::optional<OriginPattern> remote;    // Remote: the origins it is for
    std::vector<WildcardPattern> windows;   // window-label patterns
    std::vector<WildcardPattern> webviews;  // web view patterns (none here)

    bool matches(const Caller& caller) const;
};

using CommandGrants = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// The commands that some permission references resolve to, as authority keys:
// an application command by its bare name, a stock one as
// "<manifest>|<command>" ("core:event|listen").
struct ResolvedCommands {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

class CommandAuthority {
  public:
    CommandAuthority(std::map<std::string, PermissionManifest> manifests, CommandGrants granted,
                     CommandGrants denied);

    // command: an application command by its bare name ("install_need"), a
    // stock one as "<manifest>|<command>" ("core:event|listen").
    bool allows(std::string_view command, const Caller& caller) const;

    // Resolves every reference and adds the grant for its origin and windows.
    // An unknown reference or a pattern that does not compile fails with a
    // sentence and adds nothing.
    Result<> add_remote_grant(const RemoteGrant& grant);

    // "allow-notify" names a permission of the application's manifest,
    // "core:event:allow-listen" one of another manifest (the identifier is the
    // part after the last colon); "default" names a manifest's default set.
    bool resolves(std::string_view reference) const;
    Result<ResolvedCommands> resolve(std::span<const std::string> references) const;

    const std::map<std::string, PermissionManifest>& manifests() const { return m_manifests; }
    CommandGrants granted_commands() const;
    CommandGrants denied_commands() const;
    std::vector<RemoteGrant> remote_grants() const;

  private:
    const std::map<std::string, PermissionManifest> m_manifests;
    mutable std::mutex m_mutex;
    CommandGrants m_granted;
    CommandGrants m_denied;
    std::vector<RemoteGrant> m_remote_grants;
};

// "install_need" -> "install-need": the suffix of its permission identifiers.
std::string permission_name(std::string_view command);

// The application's manifest: "allow-…" and "deny-…" for each command.
PermissionManifest app_manifest(std::span<const std::string_view> commands);

// The stock catalogue. Our command bridge serves one stock manifest to pages,
// the event manifest "core:event" (listen, unlisten, emit, emit_to); the other
// framework and plug-in command groups do not exist in our framework, so
// there is nothing of theirs to grant or refuse.
std::map<std::string, PermissionManifest> stock_manifests();

// One group of windows of the local pages with the permissions they get.
struct LocalCapability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

// The application's manifest and the stock catalogue, with the static grants
// of the capabilities for the local pages. Fails on a pattern that does not
// compile or a reference that does not resolve.
Result<std::shared_ptr<CommandAuthority>> build_authority(
    std::span<const std::string_view> commands, std::span<const LocalCapability> capabilities);

}  // namespace bc::ctx
