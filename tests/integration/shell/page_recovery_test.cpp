// The shell's answer when the web engine lets a window's page down: the engine
// process ends, a load of the service page fails or never comes up, the engine
// loses the service page's session. With the real stand-in service and the
// manual clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fakes/shell_app.h"
#include "framework/bridge.h"
#include "shell/commands.h"
#include "shell/pages.h"

namespace bc::shell {
namespace {

using namespace std::chrono_literals;
using testing::ShellApp;
using testing::ShellAppOptions;
using testing::wait_until;

using testing::entry_of;
using Entry = testing::EntryAddress;

long count_lines(ShellApp& shell, const std::string& line) {
    auto lines = shell.log_lines();
    return std::count(lines.begin(), lines.end(), line);
}

bool page_ready(ShellApp& shell) {
    auto state = shell.state();
    std::lock_guard lock(state->mutex);
    return state->page_ready;
}

// Lets threads that were to react, and did not, show it: a reaction would
// come from a thread of the blocking pool, which leaves no trace until it acts.
void settle(ShellApp& shell) {
    std::this_thread::sleep_for(200ms);
    shell.app().flush();
}

// A shell whose service runs and whose main window was led to its entry
// address; the page has called `ready`.
class ServicePageRecoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(shell.start());
        std::optional<Entry> first;
        ASSERT_TRUE(wait_until([&] { return (first = entry_of(shell.main_url())).has_value(); }))
            << shell.main_url();
        entry = *first;
        origin = "http://127.0.0.1:" + std::to_string(entry.port);
        main = shell.app().headless_window(kMainWindow);
        ASSERT_TRUE(shell.app().invoke(kMainWindow, origin, "ready", fw::Json::object()).ok);
    }

    // Waits for the main window to be led to one more entry address and gives it.
    std::optional<Entry> next_entry(size_t before) {
        if (!wait_until([&] { return shell.main_history().size() > before; }, 5s))
            return std::nullopt;
        return entry_of(shell.main_url());
    }

    ShellApp shell;
    Entry entry;
    std::string origin;
    std::shared_ptr<fw::HeadlessWindow> main;
};

TEST_F(ServicePageRecoveryTest,
       AnEndedEngineEntersTheServicePageAgainWhereItWasWithPageReadyFalse) {
    ASSERT_TRUE(main->page_navigates(origin + "/sessions/abc?tab=2"));
    const size_t before = shell.main_history().size();

    main->engine_ends("it crashed");
    EXPECT_FALSE(page_ready(shell));
    auto again = next_entry(before);
    ASSERT_TRUE(again) << shell.main_url();
    EXPECT_EQ(again->port, entry.port);
    EXPECT_EQ(again->token, entry.token);
    EXPECT_EQ(again->to, "%2Fsessions%2Fabc%3Ftab%3D2");
    EXPECT_EQ(shell.main_history().size(), before + 1);
    EXPECT_EQ(
        count_lines(shell, "desktop: window main's page ended (it crashed); loading it again"), 1);

    // The engine may end before the page got past the entry address.
    main->engine_ends("it went over its memory limit");
    again = next_entry(before + 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to, "%2F");

    ASSERT_TRUE(shell.app().invoke(kMainWindow, origin, "ready", fw::Json::object()).ok);
    EXPECT_TRUE(page_ready(shell));
}

// Advances the clock a step at a time until the stopped page shows (the
// stop of the service polls with the clock), and gives its data.
std::optional<fw::Json> stopped_page_after_stop(ShellApp& shell) {
    std::optional<fw::Json> page;
    wait_until(
        [&] {
            if ((page = testing::page_data(shell.main_url(), "stopped.html"))) return true;
            if (shell.clock().wait_for_sleepers(1, 20ms)) shell.clock().advance(100ms);
            return false;
        },
        20s);
    return page;
}

// The service was stopped for its page: out of State, its process gone, no
// restart, and the stopped page saying why with "Try again".
void expect_stopped_for_page(ShellApp& shell, pid_t service, const std::string& why) {
    auto page = stopped_page_after_stop(shell);
    ASSERT_TRUE(page) << shell.main_url();
    EXPECT_EQ((*page)["kind"], "did-not-load");
    EXPECT_EQ((*page)["why"], why);
    EXPECT_EQ(shell.child_pid(), std::nullopt);
    EXPECT_TRUE(wait_until([&] { return testing::process_gone(service); }, 5s));
    settle(shell);
    EXPECT_TRUE(shell.services().empty()) << "started again";
    auto state = shell.state();
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->quitting);
    EXPECT_TRUE(state->restarts.empty());
}

TEST_F(ServicePageRecoveryTest,
       AFailedLoadOrALostSessionEntersAgainAfterASecondThreeTimesThenTheServiceIsStopped) {
    const std::string failed = "desktop: the service page did not load (Connection refused)";
    const std::string lost = "desktop: the web engine lost the service page's session";
    size_t before = shell.main_history().size();
    const pid_t service = *shell.child_pid();

    // Not a network failure (a cancelled load): nothing happens.
    main->load_fails(origin + "/", "Load request cancelled", false);
    settle(shell);
    EXPECT_EQ(shell.main_history().size(), before);

    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        if (attempt == 2)
            main->session_lost();
        else
            main->load_fails(origin + "/queue", "Connection refused", true);
        // The exit watcher sleeps too; the retry is one more sleeper.
        ASSERT_TRUE(shell.clock().wait_for_sleepers(2));
        shell.clock().advance(999ms);
        settle(shell);
        EXPECT_EQ(shell.main_history().size(), before)
            << "entered again before the second had passed";
        shell.clock().advance(1ms);
        auto again = next_entry(before);
        ASSERT_TRUE(again) << shell.main_url();
        EXPECT_EQ(again->token, entry.token);
        EXPECT_EQ(again->to, "%2Fqueue");
        EXPECT_FALSE(page_ready(shell));
        before = shell.main_history().size();
        ASSERT_TRUE(main->page_navigates(origin + "/queue"));
        ++before;
    }
    EXPECT_EQ(count_lines(shell, failed + "; entering it again in 1s"), 2);
    EXPECT_EQ(count_lines(shell, lost + "; entering it again in 1s"), 1);

    // The fourth failure of the page's way in stops the service.
    main->load_fails(origin + "/queue", "Connection refused", true);
    expect_stopped_for_page(shell, service,
                            "Brindlecove's page did not load (Connection refused).");
    EXPECT_EQ(count_lines(shell, failed + "; it was entered again three times, so it is stopped"),
              1);

    // "Try again" starts the service afresh, through the start gate.
    ASSERT_TRUE(shell.app().invoke(kMainWindow, fw::kLocalOrigin, "retry", fw::Json::object()).ok);
    std::optional<Entry> fresh;
    ASSERT_TRUE(wait_until([&] { return (fresh = entry_of(shell.main_url())).has_value(); }));
    EXPECT_NE(fresh->token, entry.token);
    ASSERT_TRUE(shell.child_pid());
}

TEST_F(ServicePageRecoveryTest, APageThatCameUpBetweenFailuresIsEnteredAgainThreeTimesAMinute) {
    const pid_t service = *shell.child_pid();
    size_t before = shell.main_history().size();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        main->session_lost();
        ASSERT_TRUE(shell.clock().wait_for_sleepers(2));
        shell.clock().advance(1s);
        ASSERT_TRUE(next_entry(before));
        before = shell.main_history().size();
        ASSERT_TRUE(shell.app().invoke(kMainWindow, origin, "ready", fw::Json::object()).ok);
    }
    // A minute after the first, the page may be entered again.
    shell.clock().advance(59s);
    main->session_lost();
    ASSERT_TRUE(shell.clock().wait_for_sleepers(2));
    shell.clock().advance(1s);
    ASSERT_TRUE(next_entry(before));
    ASSERT_TRUE(shell.app().invoke(kMainWindow, origin, "ready", fw::Json::object()).ok);
    // Three more within a minute of the fourth: two are entered again, the
    // third stops the service.
    main->session_lost();
    main->session_lost();
    main->session_lost();
    expect_stopped_for_page(shell, service,
                            "Brindlecove's page did not load (the web engine lost its session).");
}

TEST(ServicePageLoadTest, APageThatIsNotUpThirtySecondsAfterItWasEnteredStopsTheService) {
    ShellApp shell;
    ASSERT_TRUE(shell.start());
    std::optional<Entry> entry;
    ASSERT_TRUE(wait_until([&] { return (entry = entry_of(shell.main_url())).has_value(); }));
    const std::string origin = "http://127.0.0.1:" + std::to_string(entry->port);
    const pid_t service = *shell.child_pid();
    auto main = shell.app().headless_window(kMainWindow);

    // Up in time: the deadline passes and nothing happens. (The exit watcher
    // looks at the deadline every half second.)
    ASSERT_TRUE(shell.clock().wait_for_sleepers(1));
    shell.clock().advance(29s);
    settle(shell);
    EXPECT_FALSE(testing::page_data(shell.main_url(), "stopped.html"));
    ASSERT_TRUE(shell.app().invoke(kMainWindow, origin, "ready", fw::Json::object()).ok);
    shell.clock().advance(2s);
    settle(shell);
    EXPECT_EQ(shell.child_pid(), service);

    // Entered again after its engine ended, it never comes up: the page
    // shows, unanswered, until the deadline stops the service.
    const size_t before = shell.main_history().size();
    main->engine_ends("it crashed");
    ASSERT_TRUE(wait_until([&] { return shell.main_history().size() > before; }));
    ASSERT_TRUE(shell.clock().wait_for_sleepers(1));
    shell.clock().advance(29s);
    settle(shell);
    EXPECT_EQ(shell.child_pid(), service);
    shell.clock().advance(1s);
    expect_stopped_for_page(shell, service, "Brindlecove's page did not load within 30 seconds.");
    EXPECT_EQ(count_lines(shell,
                          "desktop: the service page did not load within 30 seconds, so it is "
                          "stopped"),
              1);
}

TEST_F(ServicePageRecoveryTest, FailuresOfAPageWhoseServiceHasExitedAreLeftToTheRestart) {
    const pid_t service = *shell.child_pid();
    const size_t before = shell.main_history().size();
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !testing::process_running(service); }));
    for (int i = 0; i < 4; ++i) main->load_fails(origin + "/", "Connection refused", true);
    settle(shell);
    EXPECT_EQ(shell.main_history().size(), before);
    EXPECT_EQ(count_lines(shell,
                          "desktop: the service page did not load (Connection refused); "
                          "entering it again in 1s"),
              0);
    // The exit watcher's next look restarts the service, as for any exit.
    shell.clock().advance(500ms);
    ASSERT_TRUE(wait_until([&] { return shell.generation() == 2; }));
    EXPECT_EQ(shell.supervisor_lines(),
              std::vector<std::string>{"desktop: Brindlecove stopped: it stopped (signal: 9 "
                                       "(SIGKILL)); starting it again in 0s"});
    EXPECT_FALSE(testing::page_data(shell.main_url(), "stopped.html"));
}

TEST_F(ServicePageRecoveryTest, NothingIsEnteredOnceTheShellIsQuitting) {
    {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        state->quitting = true;
    }
    const size_t before = shell.main_history().size();
    main->load_fails(origin + "/", "Connection refused", true);
    main->engine_ends("it crashed");
    shell.clock().advance(2s);
    settle(shell);
    EXPECT_EQ(shell.main_history().size(), before);
}

TEST_F(ServicePageRecoveryTest, ARestartOnTheSamePortEntersThePageWhereItWasUnderItsDeadline) {
    ASSERT_TRUE(main->page_navigates(origin + "/sessions/abc?tab=2"));
    const pid_t first = *shell.child_pid();
    const size_t before = shell.main_history().size();
    ASSERT_TRUE(shell.clock().wait_for_sleepers(1)) << "no exit watcher";
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !testing::process_running(first); }));
    shell.clock().advance(500ms);

    // The page was up, on this very origin, and is led in all the same: the
    // new service's page has to come up again.
    auto again = next_entry(before);
    ASSERT_TRUE(again) << shell.main_url();
    EXPECT_EQ(again->port, entry.port);
    EXPECT_NE(again->token, entry.token);
    EXPECT_EQ(again->to, "%2Fsessions%2Fabc%3Ftab%3D2");
    EXPECT_FALSE(page_ready(shell));
    ASSERT_TRUE(wait_until([&] { return shell.generation() == 2 && shell.child_pid(); }));
    const pid_t second = *shell.child_pid();

    // It never does: the deadline stops the new service.
    ASSERT_TRUE(shell.clock().wait_for_sleepers(1)) << "no exit watcher";
    shell.clock().advance(30s);
    auto page = stopped_page_after_stop(shell);
    ASSERT_TRUE(page) << shell.main_url();
    EXPECT_EQ((*page)["kind"], "did-not-load");
    EXPECT_EQ((*page)["why"], "Brindlecove's page did not load within 30 seconds.");
    EXPECT_TRUE(wait_until([&] { return testing::process_gone(second); }, 5s));
    EXPECT_EQ(shell.child_pid(), std::nullopt);
}

TEST_F(ServicePageRecoveryTest, TheEnginesErrorPageForAServiceThatIsGoneGivesWayToTheStoppedPage) {
    const pid_t service = *shell.child_pid();
    for (int i = 0; i < 4; ++i) main->session_lost();
    expect_stopped_for_page(shell, service,
                            "Brindlecove's page did not load (the web engine lost its session).");
    const std::string stopped = shell.main_url();

    // The service's connection, reset by its end, fails the load late; the
    // engine would put its own error page, without a button, in the window.
    ASSERT_TRUE(main->page_navigates(origin + "/queue", fw::NavigationFrame::Main, false));
    const size_t before = shell.main_history().size();
    EXPECT_EQ(main->load_fails(origin + "/queue", "Connection reset by peer", true),
              fw::PageAnswer::OwnPage);
    shell.app().flush();
    EXPECT_EQ(shell.main_history().size(), before + 1);
    EXPECT_EQ(shell.main_url(), stopped);
    EXPECT_TRUE(shell.services().empty());
}

TEST_F(ServicePageRecoveryTest, TheMenusReloadEntersTheServicePageAfreshWhereItIs) {
    ASSERT_TRUE(main->page_navigates(origin + "/queue?x=1"));
    const size_t before = shell.main_history().size();
    shell.app().choose_app_menu_item("reload");
    auto again = next_entry(before);
    ASSERT_TRUE(again) << shell.main_url();
    EXPECT_EQ(again->token, entry.token);
    EXPECT_EQ(again->to, "%2Fqueue%3Fx%3D1");
    EXPECT_FALSE(page_ready(shell));
    EXPECT_TRUE(main->record().scripts.empty());
    auto state = shell.state();
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->recovery.load.loading) << "entered without its deadline";
}

TEST_F(ServicePageRecoveryTest, TryAgainTwiceInOneTickStartsOneService) {
    const pid_t service = *shell.child_pid();
    for (int i = 0; i < 4; ++i) main->session_lost();
    expect_stopped_for_page(shell, service,
                            "Brindlecove's page did not load (the web engine lost its session).");

    fw::HeadlessApp& app = shell.app();
    app.call([&] {
        retry(app);
        retry(app);
    });
    ASSERT_TRUE(wait_until([&] { return shell.generation() == 2 && shell.child_pid(); }, 20s));
    auto fresh = entry_of(shell.main_url());
    ASSERT_TRUE(fresh) << shell.main_url();
    // The second joined the first: no start follows, and one service runs.
    ASSERT_TRUE(app.invoke(kMainWindow, origin, "ready", fw::Json::object()).ok);
    settle(shell);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(shell.generation(), 2u);
    EXPECT_EQ(shell.services().size(), 1u);
    {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->starts_under_way, 0u);
    }
    // Once it has ended, "Try again" may start again (here: the running
    // service's page is what it brings back; it is up, so nothing changes).
    const size_t before = shell.main_history().size();
    app.call([&] { retry(app); });
    settle(shell);
    EXPECT_EQ(shell.main_history().size(), before);
    EXPECT_EQ(shell.services().size(), 1u);
}

// Back to a stopped page shown before "Try again" brought the service back:
// the page that called `ready` is not what the window shows, so "Try again"
// and a deep link lead the window into the running service's page again.
TEST_F(ServicePageRecoveryTest, BackToAnOldStoppedPageLeavesTryAgainAndDeepLinksWorking) {
    const pid_t service = *shell.child_pid();
    for (int i = 0; i < 4; ++i) main->session_lost();
    expect_stopped_for_page(shell, service,
                            "Brindlecove's page did not load (the web engine lost its session).");
    const std::string stopped = shell.main_url();
    fw::HeadlessApp& app = shell.app();
    ASSERT_TRUE(app.invoke(kMainWindow, fw::kLocalOrigin, "retry", fw::Json::object()).ok);
    std::optional<Entry> fresh;
    ASSERT_TRUE(wait_until([&] { return (fresh = entry_of(shell.main_url())).has_value(); }));
    const std::string fresh_origin = "http://127.0.0.1:" + std::to_string(fresh->port);
    ASSERT_TRUE(app.invoke(kMainWindow, fresh_origin, "ready", fw::Json::object()).ok);
    ASSERT_TRUE(page_ready(shell));
    auto navigations = [&] {
        const auto events = main->record().events;
        return std::count_if(events.begin(), events.end(),
                             [](const auto& event) { return event.first == "navigate"; });
    };

    // "Try again" on it.
    ASSERT_TRUE(main->page_navigates(stopped, fw::NavigationFrame::Main, false));
    size_t before = shell.main_history().size();
    ASSERT_TRUE(app.invoke(kMainWindow, fw::kLocalOrigin, "retry", fw::Json::object()).ok);
    auto again = next_entry(before);
    ASSERT_TRUE(again) << shell.main_url();
    EXPECT_EQ(again->token, fresh->token);
    EXPECT_EQ(again->to, "%2F");
    EXPECT_FALSE(page_ready(shell));
    {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        EXPECT_TRUE(state->recovery.load.loading) << "entered without its deadline";
    }
    ASSERT_TRUE(app.invoke(kMainWindow, fresh_origin, "ready", fw::Json::object()).ok);

    // A deep link on it: entered at the link's path, not sent to the old page.
    ASSERT_TRUE(main->page_navigates(stopped, fw::NavigationFrame::Main, false));
    before = shell.main_history().size();
    app.second_start({"brindlecove-desktop", "brindlecove://queue"}, "/");
    again = next_entry(before);
    ASSERT_TRUE(again) << shell.main_url();
    EXPECT_EQ(again->token, fresh->token);
    EXPECT_EQ(again->to, "%2Fqueue");
    ASSERT_TRUE(app.invoke(kMainWindow, fresh_origin, "ready", fw::Json::object()).ok);
    EXPECT_EQ(navigations(), 0);
    EXPECT_EQ(shell.services().size(), 1u);
    EXPECT_EQ(shell.generation(), 2u);
}

// Three ends of the service page's engine within a minute: a page of the
// shell's own, with "Try again", until the page is wanted again.
class PausedServicePageTest : public ServicePageRecoveryTest {
  protected:
    void SetUp() override {
        ServicePageRecoveryTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(main->page_navigates(origin + "/sessions/abc"));
        for (int end = 1; end <= 3; ++end) {
            const size_t before = shell.main_history().size();
            main->engine_ends("it crashed");
            ASSERT_TRUE(wait_until([&] { return shell.main_history().size() > before; }));
            if (end < 3) {
                ASSERT_TRUE(main->page_navigates(origin + "/sessions/abc"));
            }
        }
        auto page = testing::page_data(shell.main_url(), "stopped.html");
        ASSERT_TRUE(page) << shell.main_url();
        ASSERT_EQ((*page)["kind"], "page-stopped");
        pause_page = shell.main_url();
    }

    // The page is entered at once, at `to`, with the service it had.
    void expect_entered(const std::string& to) {
        auto again = entry_of(shell.main_url());
        ASSERT_TRUE(again) << shell.main_url();
        EXPECT_EQ(again->token, entry.token);
        EXPECT_EQ(again->to, to);
        EXPECT_EQ(shell.services().size(), 1u);
        EXPECT_EQ(shell.generation(), 1u);
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        EXPECT_TRUE(state->recovery.paused.empty());
        EXPECT_TRUE(state->recovery.load.loading) << "entered without its deadline";
    }

    std::string pause_page;
};

TEST_F(PausedServicePageTest, TryAgainEntersTheRunningServicesPageAtOnceWithoutASecondService) {
    ASSERT_TRUE(shell.app().invoke(kMainWindow, fw::kLocalOrigin, "retry", fw::Json::object()).ok);
    expect_entered("%2Fsessions%2Fabc");
}

TEST_F(PausedServicePageTest, ASecondStartEntersThePageAtOnceWhereItWas) {
    shell.app().second_start({"brindlecove-desktop"}, "/");
    expect_entered("%2Fsessions%2Fabc");
}

TEST_F(PausedServicePageTest, ADeepLinkEntersThePageAtOnceAtItsPath) {
    shell.app().second_start({"brindlecove-desktop", "brindlecove://queue"}, "/");
    expect_entered("%2Fqueue");
    // Delivered by the entry, not again by `ready`.
    ASSERT_TRUE(shell.app().invoke(kMainWindow, origin, "ready", fw::Json::object()).ok);
    EXPECT_TRUE(main->record().events.empty());
}

TEST_F(PausedServicePageTest, ThePauseEndsOnItsOwnAfterFiveMinutes) {
    ASSERT_TRUE(shell.clock().wait_for_sleepers(2));  // the pause and the exit watcher
    shell.clock().advance(299s);
    settle(shell);
    EXPECT_EQ(shell.main_url(), pause_page);
    shell.clock().advance(1s);
    ASSERT_TRUE(wait_until([&] { return entry_of(shell.main_url()).has_value(); }));
    expect_entered("%2Fsessions%2Fabc");
}

// Local pages carry their data in their address, so the same address is loaded again.
TEST(LocalPageRecoveryTest, AnEndedEngineLoadsTheSameAddressAgainInEveryWindow) {
    ShellApp shell(ShellAppOptions().only_state_and_main_window());
    ASSERT_TRUE(shell.start());
    fw::HeadlessApp& app = shell.app();
    const fw::Json setup{{"supported", true},
                         {"system", "Linux"},
                         {"needs", {{{"name", "git"}, {"found", false}, {"how", "100% <b>"}}}}};
    show_page(app, "setup.html", setup);
    fw::WindowOptions quit;
    quit.label = kQuitWindow;
    quit.url = page_url("quit.html", fw::Json{{"sessions", 2}});
    ASSERT_TRUE(app.create_window(quit));

    for (const std::string label : {kMainWindow, kQuitWindow}) {
        SCOPED_TRACE(label);
        auto window = app.headless_window(label);
        const auto before = window->record().history;
        window->engine_ends("it was ended");
        const auto after = window->record().history;
        ASSERT_EQ(after.size(), before.size() + 1);
        EXPECT_EQ(after.back(), before.back());
        EXPECT_FALSE(window->record().blank);
        EXPECT_EQ(count_lines(shell, "desktop: window " + label +
                                         "'s page ended (it was ended); loading it again"),
                  1);
    }
    EXPECT_EQ(testing::page_data(shell.main_url(), "setup.html"), setup);
}

TEST(LocalPageRecoveryTest, TheThirdEndWithinAMinutePausesThePageForFiveMinutesWithOneLogLine) {
    ShellApp shell(ShellAppOptions().only_state_and_main_window());
    ASSERT_TRUE(shell.start());
    fw::HeadlessApp& app = shell.app();
    show_page(app, "setup.html", fw::Json::object());
    auto main = app.headless_window(kMainWindow);
    const std::string page = shell.main_url();
    const std::string stopped =
        "desktop: the window's page stopped working (it crashed); window main's page ended three "
        "times in a "
        "minute, so it is loaded again in 300s";
    auto loads = [&] {
        const auto history = shell.main_history();
        return std::count(history.begin(), history.end(), page);
    };
    auto paused = [&] {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        return state->recovery.paused.count(kMainWindow) > 0;
    };

    // Ends 31 seconds apart: never three within a minute.
    for (int i = 0; i < 4; ++i) {
        main->engine_ends("it crashed");
        shell.clock().advance(31s);
    }
    EXPECT_EQ(loads(), 5);
    EXPECT_FALSE(paused());

    // Three within a minute: the third is not followed by a load.
    shell.clock().advance(60s);
    main->engine_ends("it crashed");
    shell.clock().advance(20s);
    main->engine_ends("it crashed");
    shell.clock().advance(20s);
    main->engine_ends("it crashed");
    EXPECT_EQ(loads(), 7);
    EXPECT_TRUE(paused());
    // Not blank: a page of its own says so and offers "Try again".
    EXPECT_FALSE(main->record().blank);
    auto pause_page = testing::page_data(shell.main_url(), "stopped.html");
    ASSERT_TRUE(pause_page) << shell.main_url();
    EXPECT_EQ((*pause_page)["kind"], "page-stopped");
    EXPECT_EQ((*pause_page)["why"],
              "Its page ended three times in a minute (it crashed), so it is not loaded again by "
              "itself for five minutes.");
    EXPECT_EQ((*pause_page)["log"].back(), stopped);
    EXPECT_EQ(count_lines(shell, stopped), 1);
    // An end while paused is logged, and the pause's page is shown again,
    // three times at most: an engine that cannot draw it does not loop.
    const std::string pause_address = shell.main_url();
    for (int end = 1; end <= 4; ++end) {
        SCOPED_TRACE("end " + std::to_string(end) + " while paused");
        const size_t before = shell.main_history().size();
        main->engine_ends("it crashed");
        EXPECT_EQ(count_lines(shell, "desktop: window main's page ended (it crashed)"), end);
        if (end <= 3) {
            EXPECT_FALSE(main->record().blank);
            EXPECT_EQ(shell.main_history().size(), before + 1);
            EXPECT_EQ(shell.main_url(), pause_address);
        } else {
            EXPECT_TRUE(main->record().blank);
            EXPECT_EQ(shell.main_history().size(), before);
        }
    }

    ASSERT_TRUE(shell.clock().wait_for_sleepers(1));
    shell.clock().advance(299s);
    settle(shell);
    EXPECT_EQ(loads(), 7);
    shell.clock().advance(1s);
    ASSERT_TRUE(wait_until([&] { return loads() == 8; }));
    EXPECT_FALSE(paused());
    EXPECT_EQ(count_lines(shell, stopped), 1);

    // A page shown during a pause stays when the pause ends.
    for (int i = 0; i < 3; ++i) main->engine_ends("it crashed");
    ASSERT_TRUE(paused());
    show_page(app, "stopped.html", fw::Json{{"kind", "stopped"}});
    const std::string shown = shell.main_url();
    ASSERT_TRUE(shell.clock().wait_for_sleepers(1));
    shell.clock().advance(300s);
    ASSERT_TRUE(wait_until([&] { return !paused(); }));
    settle(shell);
    EXPECT_EQ(shell.main_url(), shown);
    EXPECT_EQ(count_lines(shell, stopped), 2);
}

}  // namespace
}  // namespace bc::shell
