// A start of the real stand-in service from the setup hook: the entry
// address, the token's way to the service, and the path waiting for the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "fakes/shell_app.h"
#include "framework/bridge.h"
#include "shell/deep_links.h"
#include "shell/runtime_log.h"
#include "support/test_files.h"

namespace bc::shell {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ShellApp;
using testing::wait_until;

using testing::entry_of;
using Entry = testing::EntryAddress;

// Starts the shell and waits for window "main" to reach an entry address.
Entry start_service(ShellApp& shell) {
    EXPECT_TRUE(shell.start());
    std::optional<Entry> entry;
    EXPECT_TRUE(wait_until([&] { return (entry = entry_of(shell.main_url())).has_value(); }))
        << "main shows " << shell.main_url();
    return entry.value_or(Entry{});
}

struct EntryCase {
    const char* name;
    std::vector<std::string> args;
    const char* to;
};

class EntryAddressTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryAddressTest, LeadsMainToTheServiceWithTheTokenAndThePendingPath) {
    const EntryCase& c = GetParam();
    ShellApp shell(testing::ShellAppOptions().with_args(c.args));
    ::testing::internal::CaptureStderr();
    const Entry entry = start_service(shell);
    ASSERT_FALSE(entry.token.empty());
    EXPECT_EQ(entry.to, c.to);

    auto state = shell.state();
    std::optional<pid_t> pid;
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->port, entry.port);
        EXPECT_FALSE(state->pending_path) << "the path was not taken";
        if (state->child) pid = state->child->pid();
    }
    // The splash page came first.
    const auto history = shell.main_history();
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[history.size() - 2], "app://pages.invalid/index.html#{}");

    // The service got this token and port through its environment, never
    // through its arguments (which every user of the computer can read).
    ASSERT_TRUE(pid);
    const auto environment = testing::process_environ(*pid);
    EXPECT_THAT(environment, Contains("BRINDLECOVE_SIDECAR_TOKEN=" + entry.token));
    EXPECT_THAT(environment, Contains("BRINDLECOVE_CONFIG_DIR=" + shell.data_dir().string()));
    EXPECT_THAT(environment, Contains("BRINDLECOVE_PORT=" + std::to_string(entry.port)));
    const auto arguments = testing::process_cmdline(*pid);
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(arguments.back(), "--sidecar");
    for (const auto& argument : arguments) EXPECT_THAT(argument, Not(HasSubstr(entry.token)));

    // The chosen port is remembered; the token is written nowhere.
    const std::string settings = test::read_all(shell.data_dir() / "desktop.json");
    EXPECT_EQ(fw::Json::parse(settings)["port"], fw::Json(entry.port));
    EXPECT_THAT(settings, Not(HasSubstr(entry.token)));
    EXPECT_THAT(test::read_all(runtime_log_path(shell.data_dir())), Not(HasSubstr(entry.token)));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr(entry.token)));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, EntryAddressTest,
    ::testing::Values(
        EntryCase{"NoPath", {"brindlecove-desktop"}, "%2F"},
        EntryCase{"DeepLink", {"brindlecove-desktop", "brindlecove://queue"}, "%2Fqueue"},
        EntryCase{"DeepLinkWithQuery",
                  {"brindlecove-desktop", "--hidden", "brindlecove://sessions/abc?tab=2"},
                  "%2Fsessions%2Fabc%3Ftab%3D2"}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST(ServicePageTest, ReadyHandsAWaitingPathToTheListeningPage) {
    ShellApp shell;
    const Entry entry = start_service(shell);
    ASSERT_NE(entry.port, 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(entry.port);
    fw::HeadlessApp& app = shell.app();
    auto main = app.headless_window("main");

    // A path that comes while the page is not ready waits for it.
    app.call([&] { go_to_path(app, "/sessions/abc"); });
    {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->pending_path, "/sessions/abc");
    }
    const fw::BridgeReply listen =
        app.invoke("main", origin, "core:event|listen", fw::Json{{"event", "navigate"}});
    ASSERT_TRUE(listen.ok) << listen.error;

    const fw::BridgeReply ready = app.invoke("main", origin, "ready", fw::Json::object());
    ASSERT_TRUE(ready.ok) << ready.error;
    EXPECT_EQ(ready.value.dump(),
              R"({"version":"0.1.0","commands":["notify","needs_count","ready","typing"]})");
    using Event = std::pair<std::string, fw::Json>;
    EXPECT_EQ(main->record().events,
              (std::vector<Event>{{"navigate", fw::Json{{"path", "/sessions/abc"}}}}));
    {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        EXPECT_TRUE(state->page_ready);
        EXPECT_FALSE(state->pending_path);
    }

    // A second ready has nothing to deliver and answers the same.
    const fw::BridgeReply again = app.invoke("main", origin, "ready", fw::Json::object());
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value, ready.value);
    EXPECT_EQ(main->record().events.size(), 1u);

    // With the page ready, a path goes straight to it.
    app.call([&] { go_to_path(app, "/queue"); });
    EXPECT_EQ(main->record().events.size(), 2u);
    EXPECT_EQ(main->record().events.back().second, (fw::Json{{"path", "/queue"}}));
}

}  // namespace
}  // namespace bc::shell
