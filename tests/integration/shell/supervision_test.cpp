// The supervisor with the real stand-in service and the manual clock: the
// restart policy, the stopped page, the 15-second wait and the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/shell_app.h"
#include "framework/bridge.h"

namespace bc::shell {
namespace {

using namespace std::chrono_literals;
using testing::page_data;
using testing::process_gone;
using testing::process_running;
using testing::ShellApp;
using testing::ShellAppOptions;
using testing::wait_until;

std::string stop_line(int delay) {
    return "desktop: Brindlecove stopped: it stopped (exit code: 1); starting it again in " +
           std::to_string(delay) + "s";
}

bool log_has(ShellApp& shell, const std::string& line) {
    auto lines = shell.log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::optional<fw::Json> stopped_page(ShellApp& shell) {
    return page_data(shell.main_url(), "stopped.html");
}

// Waits for start number `generation` to be running, then for its service to
// exit by itself, then lets the exit watcher take its next look.
void let_service_stop(ShellApp& shell, uint64_t generation) {
    ASSERT_TRUE(wait_until([&] { return shell.generation() == generation && shell.child_pid(); }))
        << "start " << generation << " did not happen";
    const pid_t pid = *shell.child_pid();
    ASSERT_TRUE(wait_until([&] { return !process_running(pid); })) << "the stand-in did not exit";
    ASSERT_TRUE(shell.clock().wait_for_sleepers(1)) << "no exit watcher";
    shell.clock().advance(500ms);
}

// The token of an entry address, empty when it is none.
std::string entry_token(const std::string& url) {
    const auto at = url.find("/api/desktop/enter?token=");
    return at == std::string::npos ? std::string() : url.substr(at + 25, 48);
}

TEST(SupervisionTest, FourRestartsAfterGrowingDelaysThenTheStoppedPageAndTryAgainCountsAfresh) {
    ShellApp shell(ShellAppOptions()
                       .standin("BRINDLECOVE_STANDIN_EXIT_CODE", "1")
                       .standin("BRINDLECOVE_STANDIN_EXIT_AFTER_MS", "300"));
    ASSERT_TRUE(shell.start());

    const int delays[] = {0, 2, 5, 10};
    for (uint64_t stop = 1; stop <= 4; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        ASSERT_NO_FATAL_FAILURE(let_service_stop(shell, stop));
        const int delay = delays[stop - 1];
        ASSERT_TRUE(wait_until([&] { return shell.supervisor_lines().size() == stop; }))
            << ::testing::PrintToString(shell.log_lines()) << " gen " << shell.generation()
            << " sleepers " << shell.clock().sleepers() << " url " << shell.main_url();
        EXPECT_EQ(shell.supervisor_lines().back(), stop_line(delay));
        if (delay > 0) {
            // The restart waits on the clock for exactly its delay.
            ASSERT_TRUE(shell.clock().wait_for_sleepers(1));
            shell.clock().advance(std::chrono::seconds(delay) - 100ms);
            // Still asleep, and due in exactly the 100 ms that are left.
            EXPECT_EQ(shell.clock().next_wake(), std::optional<fw::Duration>(100ms))
                << "the restart's sleep is not its delay";
            EXPECT_EQ(shell.generation(), stop) << "restarted before its delay had passed";
            shell.clock().advance(100ms);
        }
    }
    // No page called `ready`, so every start led the window to its own
    // entry address, on the same port as before: five entries.
    std::vector<std::string> entries;
    ASSERT_TRUE(wait_until([&] {
        entries.clear();
        for (const auto& url : shell.main_history())
            if (!entry_token(url).empty()) entries.push_back(url);
        return entries.size() == 5;
    })) << ::testing::PrintToString(shell.main_history());
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_NE(entry_token(entries[i]), entry_token(entries[i - 1]));
        EXPECT_EQ(entries[i].substr(0, 40), entries[0].substr(0, 40));  // the origin and path
    }
    const std::string first_token = entry_token(entries[0]);

    ASSERT_NO_FATAL_FAILURE(let_service_stop(shell, 5));
    ASSERT_TRUE(wait_until([&] { return stopped_page(shell).has_value(); }));
    const fw::Json data = *stopped_page(shell);
    EXPECT_EQ(data["kind"], "stopped");
    EXPECT_EQ(data["why"], "it stopped (exit code: 1)");
    ASSERT_TRUE(data["log"].is_array());
    std::vector<std::string> shown_stops;
    for (const auto& line : data["log"])
        if (line.get<std::string>().rfind("desktop: ", 0) == 0) shown_stops.push_back(line);
    EXPECT_EQ(shown_stops,
              (std::vector<std::string>{stop_line(0), stop_line(2), stop_line(5), stop_line(10)}));
    EXPECT_EQ(shell.supervisor_lines().size(), 4u) << "the fifth stop was logged as a restart";
    // The exit watcher ends unseen: a restart it wrongly made would show by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shell.generation(), 5u);
    EXPECT_FALSE(shell.child_pid());

    // "Try again" empties the history: the next stop restarts at once.
    const fw::BridgeReply reply =
        shell.app().invoke("main", fw::kLocalOrigin, "retry", fw::Json::object());
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    {
        auto state = shell.state();
        std::lock_guard lock(state->mutex);
        EXPECT_TRUE(state->restarts.empty());
    }
    // A start from the start gate leads the window to a new entry address.
    ASSERT_TRUE(wait_until([&] { return !entry_token(shell.main_url()).empty(); }));
    EXPECT_NE(entry_token(shell.main_url()), first_token) << "a start reused the token";
    ASSERT_NO_FATAL_FAILURE(let_service_stop(shell, 6));
    ASSERT_TRUE(wait_until([&] { return shell.supervisor_lines().size() == 5; }));
    EXPECT_EQ(shell.supervisor_lines().back(), stop_line(0));

    // "Try again" that starts nothing (a service runs or is starting) keeps
    // the history of a service that did not stop.
    ASSERT_TRUE(shell.app().invoke("main", fw::kLocalOrigin, "retry", fw::Json::object()).ok);
    auto state = shell.state();
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->restarts.size(), 1u);
}

TEST(SupervisionTest, NoPortLineWithinFifteenSecondsStopsTheServiceAndSaysItDidNotStart) {
    ShellApp shell(ShellAppOptions().standin("BRINDLECOVE_STANDIN_PORT_LINE", "never"));
    ASSERT_TRUE(shell.start());
    std::vector<pid_t> sidecars;
    ASSERT_TRUE(wait_until([&] { return !(sidecars = shell.services()).empty(); }));
    ASSERT_EQ(sidecars.size(), 1u);
    const pid_t pid = sidecars[0];

    // The start reads the clock between real-time waits of 100 ms for the port
    // line and shows no sign of doing so: time to take its deadline, then to
    // look at the clock again after the move.
    std::this_thread::sleep_for(200ms);
    shell.clock().advance(14900ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(process_running(pid)) << "stopped before 15 seconds";
    EXPECT_EQ(shell.main_url(), "app://pages.invalid/index.html#{}");

    // 100 ms at a time: the deadline passes, then the graceful stop polls.
    ASSERT_TRUE(wait_until([&] {
        shell.clock().advance(100ms);
        return stopped_page(shell).has_value();
    }));
    const fw::Json data = *stopped_page(shell);
    EXPECT_EQ(data["kind"], "did-not-start");
    EXPECT_EQ(data["why"], "It did not answer within 15 seconds.");
    EXPECT_TRUE(data["log"].is_array());
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(wait_until([&] {
        return log_has(shell, "standin: standard input closed; stopping");
    })) << "the service was not asked to stop through its standard input";

    // No restart follows: nothing waits on the clock any more, and the start's
    // thread ends unseen, so a restart it wrongly made would show by now.
    EXPECT_TRUE(wait_until([&] { return shell.clock().sleepers() == 0; }));
    shell.clock().advance(60s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shell.generation(), 0u);
    EXPECT_TRUE(shell.supervisor_lines().empty());
    EXPECT_TRUE(shell.services().empty());
}

// Starts the default stand-in and calls quit_now from the quit page; gives
// the reply's future and the service's pid.
struct Quit {
    std::future<fw::BridgeReply> reply;
    pid_t pid = -1;
};

Quit start_then_quit(ShellApp& shell) {
    Quit quit;
    EXPECT_TRUE(shell.start());
    EXPECT_TRUE(wait_until([&] { return shell.generation() == 1 && shell.child_pid(); }));
    quit.pid = shell.child_pid().value_or(-1);
    quit.reply = std::async(std::launch::async, [&shell] {
        return shell.app().invoke("quit", fw::kLocalOrigin, "quit_now", fw::Json::object());
    });
    return quit;
}

TEST(StopTest, QuitNowClosesTheServicesStandardInputWaitsForItAndExitsWithZero) {
    ShellApp shell;
    Quit quit = start_then_quit(shell);
    ASSERT_GT(quit.pid, 0);

    // The service exits by itself once its standard input is closed; the stop
    // notices at its next look, long before the 10 seconds.
    ASSERT_TRUE(wait_until([&] { return !process_running(quit.pid); }));
    ASSERT_TRUE(wait_until([&] {
        shell.clock().advance(100ms);
        return quit.reply.wait_for(0s) == std::future_status::ready;
    }));
    const fw::BridgeReply reply = quit.reply.get();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(shell.app().wait_for_exit(5s), 0);
    EXPECT_TRUE(process_gone(quit.pid));
    EXPECT_TRUE(
        wait_until([&] { return log_has(shell, "standin: standard input closed; stopping"); }));

    // The exit watcher ends without a restart and without a stopped page; it
    // ends unseen, so a restart it wrongly made would show by now.
    shell.clock().advance(60s);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(shell.supervisor_lines().empty());
    EXPECT_EQ(shell.generation(), 1u);
    EXPECT_FALSE(stopped_page(shell));
    EXPECT_TRUE(shell.services().empty());
}

TEST(StopTest, AServiceThatIgnoresTheClosedInputIsKilledAfterTenSeconds) {
    ShellApp shell(ShellAppOptions().standin("BRINDLECOVE_STANDIN_IGNORE_STDIN_CLOSE", "1"));
    Quit quit = start_then_quit(shell);
    ASSERT_GT(quit.pid, 0);

    // The exit watcher and the stop's first look both wait on the clock.
    ASSERT_TRUE(shell.clock().wait_for_sleepers(2));
    ASSERT_TRUE(wait_until(
        [&] { return log_has(shell, "standin: standard input closed; staying, as asked"); }));
    // The stop looks again after 9.9 seconds and goes back to its sleep
    // without killing; the exit watcher finds `quitting` and ends.
    const auto sleeps = shell.clock().sleeps();
    shell.clock().advance(9900ms);
    ASSERT_TRUE(shell.clock().wait_for_sleeps(sleeps + 1)) << "the stop did not look again";
    EXPECT_TRUE(process_running(quit.pid)) << "killed before 10 seconds";
    EXPECT_NE(quit.reply.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(shell.app().exit_code());

    ASSERT_TRUE(wait_until([&] {
        shell.clock().advance(100ms);
        return quit.reply.wait_for(0s) == std::future_status::ready;
    }));
    const fw::BridgeReply reply = quit.reply.get();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(shell.app().wait_for_exit(5s), 0);
    EXPECT_TRUE(process_gone(quit.pid));
}

TEST(StopTest, AQuitWhileAStartWaitsForThePortLineStopsThatServiceThroughItsInputFirst) {
    // The service answers only after a while; the user quits meanwhile. The
    // manual clock moves only when the test moves it, so the start's 15
    // seconds do not pass.
    ShellApp shell(ShellAppOptions().standin("BRINDLECOVE_STANDIN_PORT_LINE_AFTER_MS", "3000"));
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(wait_until([&] { return !shell.services().empty(); }));
    const pid_t pid = shell.services().front();
    auto reply = std::async(std::launch::async, [&shell] {
        return shell.app().invoke("quit", fw::kLocalOrigin, "quit_now", fw::Json::object());
    });

    // The start stops its service as a running one is stopped: the stand-in
    // reads its input once it has printed its port line, finds it closed and
    // ends; the quit answers only after that, as the shell exits right then.
    ASSERT_TRUE(
        wait_until([&] { return log_has(shell, "standin: standard input closed; stopping"); }));
    EXPECT_NE(reply.wait_for(0s), std::future_status::ready) << "answered before the stop";
    ASSERT_TRUE(wait_until([&] {
        shell.clock().advance(100ms);
        return reply.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(shell.app().wait_for_exit(5s), 0);
    EXPECT_FALSE(shell.child_pid());
    EXPECT_TRUE(shell.services().empty());
}

}  // namespace
}  // namespace bc::shell

namespace bc::shell {
namespace {

std::size_t entries_in(const char* folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// A service that leaves a child behind holding its output pipes: once the
// service has exited, its pipes are read for a short grace and then closed,
// so restarts do not pile up reader threads and descriptors for as long as
// the children live.
TEST(OutputReadersTest, AChildLeftHoldingThePipesCostsNoReaderOnceTheGraceIsOver) {
    ShellApp shell(ShellAppOptions()
                       .standin("BRINDLECOVE_STANDIN_EXIT_CODE", "1")
                       .standin("BRINDLECOVE_STANDIN_EXIT_AFTER_MS", "100")
                       .standin("BRINDLECOVE_STANDIN_STRAY_CHILD_MS", "30000"));
    const std::size_t threads_before = entries_in("/proc/self/task");
    const std::size_t fds_before = entries_in("/proc/self/fd");
    ASSERT_TRUE(shell.start());

    // Ten starts: the restart policy's delays pass on the clock, and "Try
    // again" follows its stopped page.
    ASSERT_TRUE(wait_until(
        [&] {
            if (shell.generation() >= 10) return true;
            if (stopped_page(shell))
                shell.app().invoke("main", fw::kLocalOrigin, "retry", fw::Json::object());
            if (shell.clock().wait_for_sleepers(1, 20ms)) shell.clock().advance(500ms);
            return false;
        },
        60s))
        << shell.generation();
    (void)testing::stop_held_service(shell.app());

    // The grace is two seconds of real time; the children live thirty. The clock keeps moving
    // while it is waited for, so that every sleeper (exit watchers, restart delays) ends, also
    // one that a loaded machine lets reach its sleep only now.
    EXPECT_TRUE(wait_until(
        [&] {
            shell.clock().advance(1s);
            return entries_in("/proc/self/task") <= threads_before + 4 &&
                   entries_in("/proc/self/fd") <= fds_before + 6;
        },
        8s))
        << "threads " << threads_before << " -> " << entries_in("/proc/self/task")
        << ", descriptors " << fds_before << " -> " << entries_in("/proc/self/fd");
}

}  // namespace
}  // namespace bc::shell
