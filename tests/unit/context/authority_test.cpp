/*
 * Checks which commands the CommandAuthority from build_generated_context lets each caller run.
 * Each test builds a fresh authority, may add remote grants, and then asks allows() about a
 * command and a caller. A caller is a window label, an origin and a flag that marks the page as
 * local. Other tests check how permission references resolve through resolves() and resolve().
 * They also check the two built-in manifests and the static local grants, and test build_authority
 * directly with small capability lists.
 */
#include "context/authority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "context/app_context.h"

namespace bc::ctx {
namespace {

// Refusing to decode the icon is enough here, because the authority does not depend on the icon.
// The failure only makes the build print a warning.
Result<Image> no_decoder(std::string_view, int) {
    return fail("not decoding in this test");
}

std::shared_ptr<CommandAuthority> fresh_authority() {
    ::testing::internal::CaptureStderr();  // the icon warning
    auto authority = build_generated_context(PageSet(), 32, no_decoder).authority;
    ::testing::internal::GetCapturedStderr();
    return authority;
}

RemoteGrant service_grant(int port) {
    const std::string id = std::to_string(port);
    return {"brindlecove-page-" + id,
            "http://127.0.0.1:" + id + "/*",
            {"main"},
            {"allow-notify", "allow-needs-count", "allow-ready", "allow-typing",
             "core:event:allow-listen", "core:event:allow-unlisten"}};
}

// Local callers share one origin and differ only by window label. A "settings" window has no local
// grant, so it gets nothing.
const Caller kLocalMain{"main", "app://pages.invalid", true};
const Caller kLocalQuit{"quit", "app://pages.invalid", true};
const Caller kLocalUpdate{"update", "app://pages.invalid", true};
const Caller kLocalOtherWindow{"settings", "app://pages.invalid", true};
const Caller kServiceMain{"main", "http://127.0.0.1:4817", false};
const Caller kServiceUpdate{"update", "http://127.0.0.1:4817", false};
const Caller kOtherPortMain{"main", "http://127.0.0.1:4818", false};
const Caller kOtherSiteMain{"main", "https://example.com", false};

// Event commands are written in the form "plugin|command", the same form the authority reports for
// core:event.
const std::vector<std::string> kMainQuitCommands = {
    "cancel_quit", "check_again", "install_need", "install_progress",
    "open_logs",   "quit_now",    "retry"};
const std::vector<std::string> kUpdateCommands = {"update_later", "update_now", "update_restart",
                                                  "update_state"};
const std::vector<std::string> kServiceCommands = {"needs_count", "notify", "ready", "typing"};
const std::vector<std::string> kEventCommands = {"core:event|listen", "core:event|unlisten"};

// All the command lists together, plus emit and emit_to, which no caller is granted here. It also
// adds one unknown name and the empty string, so refusing unknown input is checked too. That makes
// 21 names in total.
std::vector<std::string> all_commands() {
    std::vector<std::string> all = kMainQuitCommands;
    for (const auto* list : {&kUpdateCommands, &kServiceCommands, &kEventCommands})
        all.insert(all.end(), list->begin(), list->end());
    all.insert(all.end(), {"core:event|emit", "core:event|emit_to", "format_disk", ""});
    return all;
}

bool in(const std::vector<std::string>& list, const std::string& command) {
    return std::find(list.begin(), list.end(), command) != list.end();
}

// One row of the matrix: a label for failure messages, the caller, and the exact list of commands
// it may run.
struct CallerCase {
    const char* name;
    Caller caller;
    std::vector<std::string> allowed;  // everything else is refused
};

// Eight callers times 21 commands gives 168 checks. Each one expects allows() to be true exactly
// when the command is in the caller's list.
TEST(CommandAuthorityTest, EachCallerMayCallExactlyItsCommands) {
    auto authority = fresh_authority();
    ASSERT_TRUE(authority->add_remote_grant(service_grant(4817)));

    std::vector<std::string> service_allowed = kServiceCommands;
    service_allowed.insert(service_allowed.end(), kEventCommands.begin(), kEventCommands.end());
    // service_allowed has six commands: the four service commands plus listen and unlisten. The
    // service origin in the "update" window gets none, because the grant names only "main".
    const CallerCase cases[] = {
        {"local page in main", kLocalMain, kMainQuitCommands},
        {"quit window", kLocalQuit, kMainQuitCommands},
        {"update window", kLocalUpdate, kUpdateCommands},
        {"local page in another window", kLocalOtherWindow, {}},
        {"service page in main", kServiceMain, service_allowed},
        {"service origin in the update window", kServiceUpdate, {}},
        {"another port in main", kOtherPortMain, {}},
        {"another site in main", kOtherSiteMain, {}},
    };
    for (const auto& c : cases)
        for (const auto& command : all_commands())
            EXPECT_EQ(authority->allows(command, c.caller), in(c.allowed, command))
                << c.name << " calling \"" << command << "\"";
}

// Before add_remote_grant, a remote origin matches nothing, so even commands a grant would later
// allow are refused.
TEST(CommandAuthorityTest, ServicePageHasNoRightsBeforeItsGrant) {
    auto authority = fresh_authority();
    for (const auto& command : all_commands())
        EXPECT_FALSE(authority->allows(command, kServiceMain)) << command;
}

// Two grants for different ports both apply, and neither reaches further than its own origin.
TEST(CommandAuthorityTest, GrantCoversOnlyItsOriginAndGrantsAccumulate) {
    auto authority = fresh_authority();
    ASSERT_TRUE(authority->add_remote_grant(service_grant(4817)));
    ASSERT_TRUE(authority->add_remote_grant(service_grant(5000)));
    EXPECT_TRUE(authority->allows("ready", kServiceMain));
    EXPECT_TRUE(authority->allows("ready", Caller{"main", "http://127.0.0.1:5000", false}));
    // Port 50000 fails even though it starts with "5000", so ports are compared whole. "https" and
    // "localhost" fail too, so the scheme and host text must match exactly.
    EXPECT_FALSE(authority->allows("ready", Caller{"main", "http://127.0.0.1:50000", false}));
    EXPECT_FALSE(authority->allows("ready", Caller{"main", "https://127.0.0.1:4817", false}));
    EXPECT_FALSE(authority->allows("ready", Caller{"main", "http://localhost:4817", false}));
    // A page that claims the local origin without being ours is not local.
    EXPECT_FALSE(authority->allows("retry", Caller{"main", "app://pages.invalid", false}));
    // A local page does not borrow a remote grant.
    EXPECT_FALSE(authority->allows("ready", Caller{"main", "http://127.0.0.1:4817", true}));
    // Both successful grants are kept in the order they were added. Failed ones would not appear
    // here.
    EXPECT_EQ(authority->remote_grants().size(), 2u);
}

// A grant for port 80 matches an http origin with no port, and a grant for 443 matches an https
// origin with no port. "Example.COM" matches "example.com", so the host is compared without case.
TEST(CommandAuthorityTest, DefaultPortsCompareAsAbsent) {
    auto authority = fresh_authority();
    ASSERT_TRUE(authority->add_remote_grant(service_grant(80)));
    EXPECT_TRUE(authority->allows("ready", Caller{"main", "http://127.0.0.1", false}));
    EXPECT_TRUE(authority->allows("ready", Caller{"main", "http://127.0.0.1:80", false}));
    EXPECT_FALSE(authority->allows("ready", Caller{"main", "http://127.0.0.1:8080", false}));

    RemoteGrant tls{"tls", "https://Example.COM:443/*", {"main"}, {"allow-ready"}};
    ASSERT_TRUE(authority->add_remote_grant(tls));
    EXPECT_TRUE(authority->allows("ready", Caller{"main", "https://example.com", false}));
    // The same host over http still fails, because the default port is tied to the scheme.
    EXPECT_FALSE(authority->allows("ready", Caller{"main", "http://example.com", false}));
}

// A "*" can stand for any port in the origin pattern and for the rest of a window label.
TEST(CommandAuthorityTest, WildcardPatternsInGrants) {
    auto authority = fresh_authority();
    ASSERT_TRUE(authority->add_remote_grant(
        RemoteGrant{"any-port", "http://127.0.0.1:*/*", {"panel-*"}, {"allow-typing"}}));
    EXPECT_TRUE(authority->allows("typing", Caller{"panel-2", "http://127.0.0.1:4817", false}));
    // "panel" fails because it lacks the hyphen that the pattern "panel-*" requires before its
    // wildcard.
    EXPECT_FALSE(authority->allows("typing", Caller{"panel", "http://127.0.0.1:4817", false}));
    EXPECT_FALSE(authority->allows("typing", Caller{"panel-2", "https://127.0.0.1:4817", false}));
    // An "origin" with a path cannot line it up with the pattern's path.
    EXPECT_FALSE(authority->allows("typing", Caller{"panel-2", "http://127.0.0.1:1/x", false}));

    // A pattern that narrows the path can never match a caller known by its
    // origin alone.
    ASSERT_TRUE(authority->add_remote_grant(
        RemoteGrant{"admin", "http://127.0.0.1:4817/admin/*", {"main"}, {"allow-notify"}}));
    // kServiceMain holds no other grant here, so the only possible source of notify is the admin
    // grant, and that grant does not match.
    EXPECT_FALSE(authority->allows("notify", kServiceMain));
}

// The deny grant uses the same origin and window as the full grant. It removes only notify, and
// the other five commands stay allowed.
TEST(CommandAuthorityTest, DenialWinsOverAGrant) {
    auto authority = fresh_authority();
    ASSERT_TRUE(authority->add_remote_grant(service_grant(4817)));
    ASSERT_TRUE(authority->add_remote_grant(
        RemoteGrant{"no-alerts", "http://127.0.0.1:4817/*", {"main"}, {"deny-notify"}}));
    EXPECT_FALSE(authority->allows("notify", kServiceMain));
    EXPECT_TRUE(authority->allows("ready", kServiceMain));
    // The refusal also shows up in the authority's table of denied commands.
    EXPECT_EQ(authority->denied_commands().count("notify"), 1u);
}

// A bare reference looks in the application manifest, the "__app-acl__:" prefix names that
// manifest explicitly, and "core:event:" selects the event manifest. Spelling must match exactly,
// including hyphens.
TEST(CommandAuthorityTest, ReferencesResolveExactly) {
    auto authority = fresh_authority();
    const std::pair<const char*, bool> cases[] = {
        {"allow-notify", true},
        {"allow-needs-count", true},
        {"allow-ready", true},
        {"allow-typing", true},
        {"deny-update-restart", true},
        {"core:event:allow-listen", true},
        {"core:event:allow-unlisten", true},
        {"core:event:deny-emit-to", true},
        {"core:event:default", true},
        {"__app-acl__:allow-notify", true},
        {"allow-needs_count", false},  // an underscore where the manifest has a hyphen
        {"allow_notify", false},
        {"core:event:allow-emit_to", false},
        {"allow-listen", false},  // the event permissions live in their own manifest
        {"default", false},       // the application's manifest has no default set
        {"core:window:allow-close", false},
        {"core:event:", false},
        {"core:event", false},
        {"", false},
        {"allow-format-disk", false},
    };
    for (const auto& [reference, resolves] : cases)
        EXPECT_EQ(authority->resolves(reference), resolves) << reference;
}

// resolve() takes a list of references and returns allow and deny lists. The event default set
// expands to four commands in a fixed order.
TEST(CommandAuthorityTest, EventDefaultSetResolvesToItsFourCommands) {
    auto authority = fresh_authority();
    const std::string refs[] = {"core:event:default"};
    auto resolved = authority->resolve(refs);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->allow, (std::vector<std::string>{"core:event|listen", "core:event|unlisten",
                                                         "core:event|emit", "core:event|emit_to"}));
    EXPECT_TRUE(resolved->deny.empty());
}

// Each broken grant must fail with its own identifier in the message. In "typo", the valid
// allow-ready comes first, yet nothing from the grant is kept.
TEST(CommandAuthorityTest, BrokenGrantFailsAndAddsNothing) {
    auto authority = fresh_authority();
    const auto before = authority->granted_commands();
    const RemoteGrant broken[] = {
        {"typo", "http://127.0.0.1:4817/*", {"main"}, {"allow-ready", "allow-needs_count"}},
        {"no-scheme", "127.0.0.1:4817/*", {"main"}, {"allow-ready"}},
        {"no-path", "http://127.0.0.1:4817", {"main"}, {"allow-ready"}},
        {"bad-window", "http://127.0.0.1:4817/*", {"ma?n"}, {"allow-ready"}},
        {"empty-window", "http://127.0.0.1:4817/*", {""}, {"allow-ready"}},
    };
    for (const auto& grant : broken) {
        auto added = authority->add_remote_grant(grant);
        ASSERT_FALSE(added) << grant.identifier;
        EXPECT_NE(added.error().find(grant.identifier), std::string::npos) << added.error();
    }
    EXPECT_FALSE(authority->allows("ready", kServiceMain));
    // The command table and the grant list are left as they were before, so a rejected grant
    // leaves no partial state.
    EXPECT_EQ(authority->granted_commands().size(), before.size());
    EXPECT_TRUE(authority->remote_grants().empty());
}

// The application manifest pairs an allow and a deny permission for each of its 15 commands,
// giving 30. Each permission names one command and has no scope.
TEST(CommandAuthorityTest, ManifestsHoldTheApplicationAndEventPermissions) {
    auto authority = fresh_authority();
    const auto& manifests = authority->manifests();
    ASSERT_EQ(manifests.size(), 2u);

    const PermissionManifest& app = manifests.at("__app-acl__");
    EXPECT_FALSE(app.default_set);
    ASSERT_EQ(app.permissions.size(), 30u);
    std::set<std::string> commands;
    for (const auto& [id, permission] : app.permissions) {
        EXPECT_EQ(permission.identifier, id);
        EXPECT_FALSE(permission.scope) << id;
        const bool allow = id.starts_with("allow-");
        const auto& named = allow ? permission.commands_allow : permission.commands_deny;
        ASSERT_EQ(named.size(), 1u) << id;
        EXPECT_TRUE((allow ? permission.commands_deny : permission.commands_allow).empty()) << id;
        // The permission name turns underscores into hyphens. For example, install_progress
        // becomes "allow-install-progress", as the check below confirms.
        EXPECT_EQ(id, (allow ? "allow-" : "deny-") + permission_name(named[0]));
        commands.insert(named[0]);
    }
    EXPECT_EQ(commands.size(), 15u);
    EXPECT_TRUE(app.permissions.count("allow-install-progress"));
    EXPECT_TRUE(app.permissions.count("deny-update-restart"));

    const PermissionManifest& events = manifests.at("core:event");
    // The event manifest has eight permissions and a default set of four, whose description is
    // empty.
    EXPECT_EQ(events.permissions.size(), 8u);
    ASSERT_TRUE(events.default_set);
    EXPECT_EQ(events.default_set->identifier, "default");
    EXPECT_EQ(events.default_set->description, "");
    EXPECT_EQ(events.default_set->permissions.size(), 4u);
}

// The static capabilities give each of the 11 local commands exactly one Local grant, with no
// webview filter. There are no denials.
TEST(CommandAuthorityTest, StaticGrantsAreTheElevenLocalCommands) {
    auto authority = fresh_authority();
    const auto granted = authority->granted_commands();
    std::vector<std::pair<std::string, std::vector<std::string>>> seen;
    for (const auto& [command, grants] : granted) {
        ASSERT_EQ(grants.size(), 1u) << command;
        const CommandGrant& grant = grants[0];
        EXPECT_EQ(grant.kind, CommandGrant::CallerKind::Local);
        EXPECT_TRUE(grant.webviews.empty());
        std::vector<std::string> windows;
        for (const auto& w : grant.windows) windows.push_back(w.text());
        seen.emplace_back(command, windows);
    }
    const std::vector<std::string> main_quit{"main", "quit"}, update{"update"};
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"cancel_quit", main_quit},  {"check_again", main_quit},
        {"install_need", main_quit}, {"install_progress", main_quit},
        {"open_logs", main_quit},    {"quit_now", main_quit},
        {"retry", main_quit},        {"update_later", update},
        {"update_now", update},      {"update_restart", update},
        {"update_state", update},
    };
    // The expected list is alphabetical, so this comparison also requires granted_commands() to be
    // iterated in sorted order.
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(authority->denied_commands().empty());
}

// build_authority fails when a capability's window pattern is not accepted, as with "[main]", or
// when a permission names no known command. A correct capability grants retry to the local main
// window.
TEST(CommandAuthorityTest, BrokenCapabilityFailsTheBuild) {
    const std::string_view commands[] = {"retry"};
    const LocalCapability bad_window[] = {{"pages", {"[main]"}, {"allow-retry"}}};
    const LocalCapability bad_permission[] = {{"pages", {"main"}, {"allow-retry-now"}}};
    EXPECT_FALSE(build_authority(commands, bad_window));
    EXPECT_FALSE(build_authority(commands, bad_permission));
    const LocalCapability good[] = {{"pages", {"main"}, {"allow-retry"}}};
    auto authority = build_authority(commands, good);
    ASSERT_TRUE(authority);
    EXPECT_TRUE((*authority)->allows("retry", kLocalMain));
}

}  // namespace
}  // namespace bc::ctx
