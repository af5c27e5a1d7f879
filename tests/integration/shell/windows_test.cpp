// What the desktop does to the shell's windows: close and exit requests, the
// quit window, and the main window's navigation guard.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/shell_app.h"
#include "framework/bridge.h"
#include "shell/commands.h"
#include "shell/service_page.h"
#include "shell/supervisor.h"

namespace bc::shell {
namespace {

using testing::ShellApp;
using testing::ShellAppOptions;

class WindowsTest : public ::testing::Test {
  protected:
    // Each test gets a freshly started shell; the assertion in SetUp ends the test before its body
    // runs if the shell fails to start.
    void SetUp() override { ASSERT_TRUE(shell.start()); }
    fw::HeadlessApp& app() { return shell.app(); }
    // Sets the session count that request_quit reads, holding the state's mutex for the write; the
    // quit page below shows whatever count was set here.
    void set_sessions(uint32_t n) {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        state->sessions = n;
    }

    // A member initializer, so the shell is built with only its state and main window before SetUp
    // starts it.
    ShellApp shell{ShellAppOptions().only_state_and_main_window()};
};

// A close request on main only hides it: the window object stays, it is not marked closed, and no
// exit code appears afterwards.
TEST_F(WindowsTest, ClosingMainHidesItAndTheApplicationStays) {
    app().request_close("main");
    auto main = app().headless_window("main");
    ASSERT_TRUE(main) << "the main window was destroyed";
    EXPECT_FALSE(main->record().visible);
    EXPECT_FALSE(main->record().closed);
    // Runs queued work first, so an exit scheduled by the close would show up in exit_code before
    // it is checked.
    app().flush();
    EXPECT_FALSE(app().exit_code());
}

// An exit request with no code is ignored until the shell's state says it is quitting; after that,
// the same request exits with code 0.
TEST_F(WindowsTest, AnExitWithoutCodeIsRefusedUntilTheShellIsQuitting) {
    app().request_exit();
    app().flush();
    EXPECT_FALSE(app().exit_code());

    app().call([&] { stop_runtime(app()); });  // no service: only sets `quitting`
    app().request_exit();
    app().flush();
    EXPECT_EQ(app().exit_code(), 0);
}

// With sessions open, request_quit asks instead of quitting. For 2 sessions, the page fragment
// carries the JSON {"sessions":2}, with each quote written as %22.
TEST_F(WindowsTest, QuitRequestWithSessionsOpensOneQuitWindowThatCancelCloses) {
    set_sessions(2);
    app().call([&] { request_quit(app()); });
    auto quit = app().headless_window("quit");
    ASSERT_TRUE(quit);
    // A copy of the first record, so later checks can show that the second request did not reload
    // the page.
    const fw::HeadlessWindowRecord opened = quit->record();
    EXPECT_EQ(opened.history,
              std::vector<std::string>{"app://pages.invalid/quit.html#{%22sessions%22:2}"});
    EXPECT_EQ(opened.title, "Quit Brindlecove?");
    EXPECT_EQ(opened.width, 420);
    EXPECT_EQ(opened.height, 190);
    EXPECT_FALSE(opened.resizable);
    EXPECT_TRUE(opened.always_on_top);
    EXPECT_TRUE(opened.centered);
    EXPECT_TRUE(opened.menu_hidden);
    EXPECT_TRUE(opened.focused);

    // A second request focuses the same window; the count it shows stays.
    quit->blur();
    // The count moves to 5 before the second request; the history check below shows the open page
    // still carries 2.
    set_sessions(5);
    app().call([&] { request_quit(app()); });
    // The same pointer means the window was reused and focused, not closed and opened again.
    ASSERT_EQ(app().headless_window("quit"), quit);
    EXPECT_TRUE(quit->record().focused);
    EXPECT_EQ(quit->record().history, opened.history);

    // Nothing was stopped: asking is all a quit with sessions does.
    {
        // The inner scope releases the mutex before the checks that follow.
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        EXPECT_FALSE(state->quitting);
    }
    EXPECT_FALSE(app().exit_code());

    // cancel_quit is invoked from the quit window with the local origin, as the quit page would
    // call it; it answers with a null value.
    const fw::BridgeReply reply =
        app().invoke("quit", fw::kLocalOrigin, "cancel_quit", fw::Json::object());
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    // Runs the deferred close; `quit` still holds the window, so its record can be read after the
    // app no longer lists it.
    app().flush();
    EXPECT_FALSE(app().headless_window("quit"));
    EXPECT_TRUE(quit->record().closed);
    EXPECT_FALSE(app().exit_code());

    // Without a quit window, cancel_quit does nothing and answers null.
    const fw::BridgeReply again =
        app().invoke("quit", fw::kLocalOrigin, "cancel_quit", fw::Json::object());
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(again.value.is_null());
}

// Unlike main, the quit window is gone as soon as the close is requested, before any flush, and
// main stays visible.
TEST_F(WindowsTest, ClosingTheQuitWindowClosesItAndNothingElse) {
    set_sessions(1);
    app().call([&] { request_quit(app()); });
    ASSERT_TRUE(app().headless_window("quit"));
    app().request_close("quit");
    EXPECT_FALSE(app().headless_window("quit"));
    app().flush();
    EXPECT_FALSE(app().exit_code());
    EXPECT_TRUE(app().headless_window("main")->record().visible);
}

// Holds the quit window through its close, then checks that each operation on the held object
// fails with the same message.
TEST_F(WindowsTest, EveryOperationOnAClosedWindowSaysItIsClosed) {
    set_sessions(1);
    app().call([&] { request_quit(app()); });
    std::shared_ptr<fw::Window> quit = app().window("quit");
    ASSERT_TRUE(quit);
    app().request_close("quit");
    ASSERT_FALSE(app().window("quit"));

    // Each entry pairs a name for the failure message with a call; calls that return a value are
    // mapped to an empty result so that all of them share the type Result<>.
    const std::pair<const char*, std::function<Result<>()>> operations[] = {
        {"navigate", [&] { return quit->navigate("app://pages.invalid/index.html"); }},
        {"url", [&] { return quit->url().map([](auto&&) {}); }},
        {"show", [&] { return quit->show(); }},
        {"hide", [&] { return quit->hide(); }},
        {"unminimize", [&] { return quit->unminimize(); }},
        {"set_focus", [&] { return quit->set_focus(); }},
        {"is_visible", [&] { return quit->is_visible().map([](bool) {}); }},
        {"is_focused", [&] { return quit->is_focused().map([](bool) {}); }},
        {"is_minimized", [&] { return quit->is_minimized().map([](bool) {}); }},
        {"close", [&] { return quit->close(); }},
        {"eval", [&] { return quit->eval("1"); }},
        {"set_zoom", [&] { return quit->set_zoom(2.0); }},
        {"set_badge_count", [&] { return quit->set_badge_count(3); }},
        {"hide_menu", [&] { return quit->hide_menu(); }},
        {"emit", [&] { return quit->emit("navigate", fw::Json::object()); }},
    };
    // The assertion stops at the first success, so error() is only read from a failed result.
    for (const auto& [name, operation] : operations) {
        const Result<> result = operation();
        ASSERT_FALSE(result) << name << " answered success";
        EXPECT_EQ(result.error(), "The window is closed.") << name;
    }
}

// followed is what page_navigates is expected to return, and a followed address also joins the
// window's history; opened means the address is expected in app().opened().
struct NavigationCase {
    const char* address;
    bool followed;
    bool opened;
};

TEST_F(WindowsTest, MainWindowKeepsOutsideAddressesOutAndHandsWebAndMailToTheOpener) {
    {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        state->port = 4817;
    }
    const NavigationCase cases[] = {
        {"http://127.0.0.1:4817/queue", true, false},
        {"app://pages.invalid/stopped.html#{}", true, false},
        {"about:blank", true, false},
        {"https://example.com/docs", false, true},
        {"http://127.0.0.1:4818/queue", false, true},  // an older service's origin
        {"mailto:someone@example.com", false, true},
        {"file:///etc/passwd", false, false},
        {"data:text/html,hi", false, false},
        {"not an address", false, false},
    };
    auto main = app().headless_window("main");
    // Starts from whatever main loaded at startup; both lists are checked after every case, so a
    // wrong entry shows up at the case that caused it.
    std::vector<std::string> expected_history = main->record().history;
    std::vector<std::string> expected_opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(main->page_navigates(c.address), c.followed);
        if (c.followed) expected_history.push_back(c.address);
        if (c.opened) expected_opened.push_back(c.address);
        EXPECT_EQ(main->record().history, expected_history);
        EXPECT_EQ(app().opened(), expected_opened);
    }
}

// The same guard with the frame and the click given: sub-frame loads are allowed only for in-app
// addresses, a click hands a web address to the opener, and about:srcdoc is allowed only for an
// unclicked sub-frame.
TEST_F(WindowsTest, AFramesOwnLoadsNeverOpenAnythingAndOnlyFramesGetInlineDocuments) {
    {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        state->port = 4817;
    }
    using Frame = fw::NavigationFrame;
    // Case adds the frame that navigates and whether the user clicked.
    struct Case {
        const char* address;
        Frame frame;
        bool click;
        bool followed;
        bool opened;
    };
    const Case cases[] = {
        // A frame's own document: in-app addresses only, nothing opened.
        {"https://video.example/embed/1", Frame::Sub, false, false, false},
        {"http://127.0.0.1:4817/widget", Frame::Sub, false, true, false},
        {"about:blank", Frame::Sub, false, true, false},
        {"file:///etc/passwd", Frame::Sub, false, false, false},
        {"about:srcdoc", Frame::Sub, false, true, false},
        // A link the user clicked, in a frame or in the page: opened once.
        {"https://example.com/in-frame", Frame::Sub, true, false, true},
        {"https://example.com/in-page", Frame::Main, true, false, true},
        {"http://127.0.0.1:4817/queue", Frame::Sub, true, true, false},
        // The page's own navigations, with or without a click, as before.
        {"https://example.com/by-script", Frame::Main, false, false, true},
        {"http://127.0.0.1:4817/sessions", Frame::Main, false, true, false},
        {"mailto:someone@example.com", Frame::Main, false, false, true},
        // The page itself never becomes a frame's inline document.
        {"about:srcdoc", Frame::Main, false, false, false},
        {"about:srcdoc", Frame::Main, true, false, false},
        {"about:srcdoc", Frame::Sub, true, false, false},
    };
    auto main = app().headless_window("main");
    std::vector<std::string> expected_history = main->record().history;
    std::vector<std::string> expected_opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) +
                     (c.frame == Frame::Sub ? " in a frame" : " in the page") +
                     (c.click ? ", clicked" : ""));
        EXPECT_EQ(main->page_navigates(c.address, c.frame, c.click), c.followed);
        // Only loads in the main frame join the window's history; a followed sub-frame load leaves
        // it unchanged.
        if (c.followed && c.frame == Frame::Main) expected_history.push_back(c.address);
        if (c.opened) expected_opened.push_back(c.address);
        EXPECT_EQ(main->record().history, expected_history);
        EXPECT_EQ(app().opened(), expected_opened);
    }
}

// Calls guard_navigation directly, without the fixture. Cases with only a URL expect AskFrame
// wherever the decision turns on the frame, and expect Allow or Refuse where it does not.
TEST(GuardNavigationTest, AsksForTheFrameOnlyWhereTheAnswerDependsOnIt) {
    ShellApp shell{ShellAppOptions().only_state_and_main_window()};
    ASSERT_TRUE(shell.start());
    using fw::NavigationDecision;
    const std::pair<fw::Navigation, NavigationDecision> cases[] = {
        // The first load and the service's addresses need no answer from
        // the page (a view that has not yet loaded anything has none to give).
        {{"app://pages.invalid/index.html#{}"}, NavigationDecision::Allow},
        {{"about:blank"}, NavigationDecision::Allow},
        {{"data:text/html,x"}, NavigationDecision::Refuse},
        {{"https://example.com/"}, NavigationDecision::AskFrame},
        {{"about:srcdoc"}, NavigationDecision::AskFrame},
        {{"about:srcdoc", fw::NavigationFrame::Unknown, true}, NavigationDecision::Refuse},
    };
    for (const auto& [navigation, expected] : cases) {
        SCOPED_TRACE(navigation.url);
        EXPECT_EQ(guard_navigation(shell.app(), navigation), expected);
    }
    // No case above opens anything, the AskFrame ones included; only the clicked web address
    // checked next reaches the opener.
    EXPECT_TRUE(shell.app().opened().empty());
    EXPECT_EQ(
        guard_navigation(shell.app(), {"https://example.com/", fw::NavigationFrame::Unknown, true}),
        NavigationDecision::Refuse);
    EXPECT_EQ(shell.app().opened(), std::vector<std::string>{"https://example.com/"});
}

// No port is set in this test, so even the loopback address is refused and handed to the opener.
TEST_F(WindowsTest, WithoutAServicePortEvenTheLoopbackServiceIsOutside) {
    auto main = app().headless_window("main");
    EXPECT_FALSE(main->page_navigates("http://127.0.0.1:4817/queue"));
    EXPECT_EQ(app().opened(), std::vector<std::string>{"http://127.0.0.1:4817/queue"});
}

// The port is set, but the check below shows it is not consulted for new-window requests.
TEST_F(WindowsTest, NewWindowRequestsNeverOpenAWindow) {
    {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        state->port = 4817;
    }
    auto main = app().headless_window("main");
    // Compared at the end to show that no request navigated main.
    const auto history = main->record().history;
    for (const char* address :
         {"http://127.0.0.1:4817/queue", "https://example.com/", "app://pages.invalid/setup.html",
          "file:///etc/passwd", "about:blank"}) {
        main->page_opens_window(address);
    }
    // Web addresses go to the browser, the service's own included (no origin
    // is consulted here); the rest does nothing.
    EXPECT_EQ(app().opened(),
              (std::vector<std::string>{"http://127.0.0.1:4817/queue", "https://example.com/"}));
    EXPECT_EQ(main->record().history, history);
    EXPECT_FALSE(app().headless_window("quit"));
    EXPECT_FALSE(app().headless_window("update"));
}

}  // namespace
}  // namespace bc::shell
