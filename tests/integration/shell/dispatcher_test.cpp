// Calls through the real command bridge and permission tables: the
// dispatcher's argument rules and who may call what.
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "context/authority.h"
#include "fakes/shell_app.h"
#include "framework/bridge.h"
#include "shell/service_page.h"
#include "tray/tray_state.h"

namespace bc::shell {
namespace {

using testing::ShellApp;
using testing::ShellAppOptions;
using testing::wait_until;

// Port of the service page opened in SetUp; kServiceOrigin names the same port.
constexpr uint16_t kPort = 4817;
const std::string kServiceOrigin = "http://127.0.0.1:4817";
// The reply of ready, listing the commands the service page may call.
const std::string kReadyReply =
    R"({"version":"0.1.0","commands":["notify","needs_count","ready","typing"]})";

// State and window "main" only; the service page of port 4817 has its grant.
class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(shell.start());
        // Opening the service page for this port is what gives kServiceOrigin its grant in window
        // main.
        auto opened = open_service_page(shell.app(), kPort, "t", "/", StartKind::First);
        ASSERT_TRUE(opened) << opened.error();
    }
    fw::BridgeReply call(const std::string& command, const std::string& args,
                         const std::string& window = "main",
                         const std::string& origin = kServiceOrigin) {
        // Args are parsed from JSON text, so tests can pass numbers and types exactly as written.
        return shell.app().invoke(window, origin, command, fw::Json::parse(args));
    }

    ShellApp shell{ShellAppOptions().only_state_and_main_window()};
};

// The bridge drops a body whose command the manifest does not know, and
// answers "not found" for a command without a body: the two lists must agree.
TEST(CommandTableTest, HoldsABodyForEveryCommandOfTheManifestAndNoOther) {
    // Every command named in any permission of the app manifest must have a body in command_table,
    // and the table must hold no other name.
    const ctx::AppContext context = testing::generated_context();
    std::set<std::string> declared;
    for (const auto& [id, permission] :
         context.authority->manifests().at(ctx::kAppManifest).permissions)
        declared.insert(permission.commands_allow.begin(), permission.commands_allow.end());
    std::set<std::string> bodies;
    for (const auto& [name, body] : app::command_table()) bodies.insert(name);
    EXPECT_EQ(bodies, declared);
}

// needs and sessions are the values expected in state after the call, starting from 7 and 5.
struct NeedsCase {
    const char* args;
    const char* bad_key;  // nullptr: accepted
    uint32_t needs;
    uint32_t sessions;
};

TEST_F(DispatcherTest, NeedsCountReadsAnUnsignedThirtyTwoBitCountAndOptionalSessions) {
    // Only whole numbers from 0 to 4294967295 (2^32 - 1) are taken: -1, 1.5, 3.0, a string, true,
    // null, 4294967296 and a missing n are refused. An absent or null sessions leaves 5 in place.
    // A refused call changes neither field, even when its n is valid.
    const NeedsCase cases[] = {
        {R"({"n":3})", nullptr, 3, 5},
        {R"({"n":3,"sessions":null})", nullptr, 3, 5},
        {R"({"n":3,"sessions":2})", nullptr, 3, 2},
        {R"({"n":0,"other":"ignored"})", nullptr, 0, 5},
        {R"({"n":4294967295,"sessions":4294967295})", nullptr, 4294967295u, 4294967295u},
        {R"({"n":-1})", "n", 7, 5},
        {R"({"n":1.5})", "n", 7, 5},
        {R"({"n":3.0})", "n", 7, 5},
        {R"({"n":"3"})", "n", 7, 5},
        {R"({"n":true})", "n", 7, 5},
        {R"({"n":4294967296})", "n", 7, 5},
        {R"({"n":null})", "n", 7, 5},
        {R"({"sessions":2})", "n", 7, 5},
        {R"({"n":3,"sessions":-2})", "sessions", 7, 5},
        {R"({"n":3,"sessions":"2"})", "sessions", 7, 5},
        {R"({"n":3,"sessions":4294967296})", "sessions", 7, 5},
    };
    auto state = shell.state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        {
            // Reset before each case so every row starts from needs 7 and sessions 5.
            std::lock_guard lock(state->mutex);
            state->needs = 7;
            state->sessions = 5;
        }
        const fw::BridgeReply reply = call("needs_count", c.args);
        if (c.bad_key) {
            EXPECT_FALSE(reply.ok);
            // A refusal names the offending key and the command, then gives a reason after the
            // colon.
            const std::string prefix =
                "invalid args `" + std::string(c.bad_key) + "` for command `needs_count`: ";
            EXPECT_EQ(reply.error.substr(0, prefix.size()), prefix) << reply.error;
            EXPECT_GT(reply.error.size(), prefix.size()) << "the reason is missing";
        } else {
            EXPECT_TRUE(reply.ok) << reply.error;
            EXPECT_TRUE(reply.value.is_null());
        }
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->needs, c.needs);
        EXPECT_EQ(state->sessions, c.sessions);
    }
}

TEST_F(DispatcherTest, NotifyNeedsAllFourTextsEvenTheUnusedKey) {
    const struct {
        const char* args;
        const char* bad_key;
    } refused[] = {
        {R"({"title":"T","body":"B","path":"/queue"})", "key"},
        {R"({"key":null,"title":"T","body":"B","path":"/queue"})", "key"},
        {R"({"key":1,"title":"T","body":"B","path":"/queue"})", "key"},
        {R"({"key":"k","body":"B","path":"/queue"})", "title"},
        {R"({"key":"k","title":"T","body":"B"})", "path"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args);
        const fw::BridgeReply reply = call("notify", c.args);
        EXPECT_FALSE(reply.ok);
        const std::string prefix =
            "invalid args `" + std::string(c.bad_key) + "` for command `notify`: ";
        EXPECT_EQ(reply.error.substr(0, prefix.size()), prefix) << reply.error;
    }

    const fw::BridgeReply reply =
        call("notify", R"({"key":"k","title":"Needs you","body":"B","path":"/queue"})");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    ASSERT_TRUE(wait_until([&] { return !shell.app().notifications().empty(); }));
    const auto shown = shell.app().notifications();
    // Only the accepted call may have raised an alert; any refused one would have made a second.
    ASSERT_EQ(shown.size(), 1u) << "a refused call raised an alert";
    EXPECT_EQ(shown[0].title, "Needs you");
}

// Arrays nested `depth` levels deep.
fw::Json nested(std::size_t depth) {
    fw::Json value = fw::Json::array();
    // nested(1) is [] and nested(3) is [[[]]]: depth counts the arrays.
    for (std::size_t i = 1; i < depth; ++i) value = fw::Json::array({std::move(value)});
    return value;
}

TEST_F(DispatcherTest, ArgumentsUpToTheDepthLimitReachTheCommandAndDeeperOnesAreRefused) {
    // The argument object is the first level.
    for (std::size_t levels : {63u, 64u, 65u}) {
        SCOPED_TRACE(levels);
        // The object adds one level, so key holds levels - 1 arrays. At 64 the arguments still
        // reach notify, which refuses key for not being text; at 65 the whole args are refused
        // before notify sees them.
        const fw::Json args = {
            {"key", nested(levels - 1)}, {"title", "T"}, {"body", "B"}, {"path", "/queue"}};
        const fw::BridgeReply reply = call("notify", args.dump());
        ASSERT_FALSE(reply.ok);
        if (levels <= 64) {
            // Read, and refused by the command for its key.
            EXPECT_EQ(reply.error.rfind("invalid args `key` for command `notify`: ", 0), 0u)
                << reply.error;
        } else {
            EXPECT_EQ(reply.error,
                      fw::invalid_args_text("args", "notify", "nested more than 64 levels deep"));
        }
    }
}

TEST_F(DispatcherTest, BracketsInsideTextsAreNotNesting) {
    // 200 brackets is far past the 64-level limit, but inside texts they are not nesting; the body
    // starts with a quote and the path ends with a backslash so escaped characters are read the
    // same way.
    const std::string brackets(200, '[');
    const fw::Json args = {
        {"key", "k"}, {"title", brackets}, {"body", "\"" + brackets}, {"path", "C:\\"}};
    const fw::BridgeReply reply = call("notify", args.dump());
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_TRUE(wait_until([&] { return !shell.app().notifications().empty(); }));
    EXPECT_EQ(shell.app().notifications()[0].title, brackets);
}

TEST_F(DispatcherTest, WithAlertsOffNotifyAnswersAndShowsNothing) {
    // Sets the tray's alerts_off under its mutex.
    auto set_alerts_off = [&](bool off) {
        auto state = tray::tray_state(shell.app());
        std::lock_guard lock(state->mutex);
        state->alerts_off = off;
    };
    set_alerts_off(true);
    const fw::BridgeReply dropped =
        call("notify", R"({"key":"k","title":"Dropped","body":"B","path":"/queue"})");
    // The call still answers ok with null while alerts are off.
    ASSERT_TRUE(dropped.ok) << dropped.error;
    EXPECT_TRUE(dropped.value.is_null());

    // An alert made after the switch is turned back on comes through; the
    // one made while it was off never does.
    set_alerts_off(false);
    ASSERT_TRUE(call("notify", R"({"key":"k","title":"Shown","body":"B","path":"/queue"})").ok);
    ASSERT_TRUE(wait_until([&] { return !shell.app().notifications().empty(); }));
    // Alerts are shown from threads of their own that leave no trace until
    // they show: one wrongly made for the dropped call would be here by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto shown = shell.app().notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Shown");
}

TEST_F(DispatcherTest, ReadyAnswersTheSameWhateverTheVersion) {
    // An absent, null or text version gets the same reply; a number is refused.
    for (const char* args : {"{}", R"({"version":null})", R"({"version":"x"})"}) {
        SCOPED_TRACE(args);
        const fw::BridgeReply reply = call("ready", args);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value.dump(), kReadyReply);
    }
    const fw::BridgeReply reply = call("ready", R"({"version":5})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error.rfind("invalid args `version` for command `ready`: ", 0), 0u)
        << reply.error;
}

TEST_F(DispatcherTest, UnknownNamesGetTheNotFoundText) {
    // Names must match exactly: a different case, a trailing space and a core event command are
    // each not found, even from the local origin.
    for (const char* name : {"quit-now", "Ready", "ready ", "core:event|emit"}) {
        const fw::BridgeReply reply = call(name, "{}", "main", fw::kLocalOrigin);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Command " + std::string(name) + " not found");
    }
}

struct AclCase {
    const char* window;
    std::string origin;
    const char* command;
    const char* args;
};

TEST_F(DispatcherTest, OnlyTheGrantedWindowAndOriginReachACommand) {
    // Each refusal gives the ACL text, not the not-found text, because these commands exist.
    const AclCase refused[] = {
        // The local pages may not call the service page's commands ...
        {"main", fw::kLocalOrigin, "ready", "{}"},
        {"main", fw::kLocalOrigin, "needs_count", R"({"n":1})"},
        // ... nor the service page the local pages' ones.
        {"main", kServiceOrigin, "retry", "{}"},
        {"main", kServiceOrigin, "quit_now", "{}"},
        {"main", kServiceOrigin, "check_again", "{}"},
        // The update window has its own four commands only.
        {"update", fw::kLocalOrigin, "quit_now", "{}"},
        {"update", fw::kLocalOrigin, "retry", "{}"},
        // The grant is for window "main" and this one origin.
        {"quit", kServiceOrigin, "ready", "{}"},
        {"main", "http://127.0.0.1:4818", "ready", "{}"},
        {"main", "http://localhost:4817", "ready", "{}"},
        {"main", "https://127.0.0.1:4817", "ready", "{}"},
        {"main", "http://127.0.0.1:4818", "core:event|listen", R"({"event":"navigate"})"},
    };
    // One restart is recorded first; the count must still be one afterwards, showing no refused
    // retry ran.
    auto state = shell.state();
    {
        std::lock_guard lock(state->mutex);
        state->restarts.push_back(shell.clock().now());
    }
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.window) + " " + c.origin + " " + c.command);
        const fw::BridgeReply reply = call(c.command, c.args, c.window, c.origin);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Command " + std::string(c.command) + " not allowed by ACL");
    }
    // None of the refused bodies ran: no retry, no quit, no ready.
    shell.app().flush();
    EXPECT_FALSE(shell.app().exit_code());
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->restarts.size(), 1u);
        EXPECT_FALSE(state->quitting);
        EXPECT_FALSE(state->page_ready);
    }

    // The same kinds of command pass from their granted window and origin, including
    // core:event|listen for the service page.
    const AclCase allowed[] = {
        {"main", kServiceOrigin, "ready", "{}"},
        {"main", kServiceOrigin, "typing", "{}"},
        {"main", kServiceOrigin, "core:event|listen", R"({"event":"navigate"})"},
        {"main", fw::kLocalOrigin, "install_progress", "{}"},
        {"quit", fw::kLocalOrigin, "cancel_quit", "{}"},
        {"update", fw::kLocalOrigin, "update_state", "{}"},
    };
    for (const auto& c : allowed) {
        SCOPED_TRACE(std::string(c.window) + " " + c.origin + " " + c.command);
        const fw::BridgeReply reply = call(c.command, c.args, c.window, c.origin);
        EXPECT_TRUE(reply.ok) << reply.error;
    }
}

}  // namespace
}  // namespace bc::shell
