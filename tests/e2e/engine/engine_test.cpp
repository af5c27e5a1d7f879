// The web engine's own processes die under the real program: the web process
// that draws a window, the network process that holds the service's session.
// The window's page comes back each time, and a page that keeps dying is left
// alone for a while.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

#include "harness.h"

namespace bc::e2e {
namespace {

constexpr const char* kWebProcess = "WebKitWebProces";  // the kernel keeps 15 characters
constexpr const char* kNetworkProcess = "WebKitNetworkPr";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void kill_all(const std::set<pid_t>& pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
}

bool page_ready(const AppUnderTest& app) {
    return app.state().value("page_ready", false);
}

// The service page is shown, has called `ready`, and its own requests are served.
bool service_page_works(const AppUnderTest& app) {
    const std::string url = url_of(app);
    if (url.rfind("http://127.0.0.1:", 0) != 0 ||
        url.find("/api/desktop/enter") != std::string::npos || !loaded(app) || !page_ready(app))
        return false;
    auto status = app.eval("main", "return (await fetch(location.href)).status;");
    return status && *status == 200;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class EngineTest : public ::testing::Test {
  protected:
    std::string log() const { return read_text(app->data_dir() / "logs" / "runtime.log"); }

    // Kills the web processes of the program (only window "main" is open) and
    // waits for the page to be drawn by a new one.
    void kill_web_processes(const std::function<bool()>& back) {
        const auto before = children_named(app->pid(), kWebProcess);
        ASSERT_FALSE(before.empty());
        kill_all(before);
        ASSERT_TRUE(wait_until(
            [&] {
                for (pid_t pid : children_named(app->pid(), kWebProcess))
                    if (!before.count(pid)) return back();
                return false;
            },
            40s))
            << url_of(*app) << "\n"
            << log();
    }

    Desktop desktop;
    std::unique_ptr<AppUnderTest> app;
};

TEST_F(EngineTest, TheServicePageComesBackAfterItsWebProcessIsKilled) {
    app = std::make_unique<AppUnderTest>(desktop, with_env({{"BRINDLECOVE_STANDIN_FOUND", "all"}}));
    ASSERT_TRUE(wait_until([&] { return service_page_works(*app); }, 30s))
        << url_of(*app) << app->stderr_text();

    ASSERT_NO_FATAL_FAILURE(kill_web_processes([&] { return service_page_works(*app); }));
    EXPECT_EQ(count_of(log(), "desktop: window main's page ended (it crashed); loading it again"),
              1u)
        << log();
    EXPECT_EQ(log().find("token="), std::string::npos);
}

TEST_F(EngineTest, ALocalPageComesBackWithItsDataAfterItsWebProcessIsKilled) {
    app = std::make_unique<AppUnderTest>(
        desktop,
        with_env({{"BRINDLECOVE_STANDIN_FOUND", "all"}, {"BRINDLECOVE_STANDIN_MISSING", "git"}}));
    const auto rows = [&] {
        auto names = app->eval(
            "main",
            "return [...document.querySelectorAll('.chk .h span')].map(s => s.textContent);");
        return names ? *names : Json();
    };
    ASSERT_TRUE(wait_until(
        [&] {
            return url_of(*app).find("setup.html#") != std::string::npos && loaded(*app) &&
                   rows().size() > 0;
        },
        30s))
        << url_of(*app) << app->stderr_text();
    const std::string page = url_of(*app);
    const Json shown = rows();

    ASSERT_NO_FATAL_FAILURE(kill_web_processes(
        [&] { return url_of(*app) == page && loaded(*app) && rows() == shown; }));
    EXPECT_EQ(count_of(log(), "desktop: window main's page ended (it crashed); loading it again"),
              1u)
        << log();
}

TEST_F(EngineTest, TheServicePageWorksAgainAfterTheNetworkProcessIsKilled) {
    app = std::make_unique<AppUnderTest>(desktop, with_env({{"BRINDLECOVE_STANDIN_FOUND", "all"}}));
    ASSERT_TRUE(wait_until([&] { return service_page_works(*app); }, 30s))
        << url_of(*app) << app->stderr_text();
    const auto network = children_named(app->pid(), kNetworkProcess);
    ASSERT_FALSE(network.empty());
    kill_all(network);

    // The page's next request meets the service without a session; the page
    // is entered again and works.
    EXPECT_TRUE(wait_until([&] { return service_page_works(*app); }, 40s)) << url_of(*app) << "\n"
                                                                           << log();
    EXPECT_EQ(
        count_of(
            log(),
            "desktop: the web engine lost the service page's session; entering it again in 1s"),
        1u)
        << log();
}

TEST_F(EngineTest, AWebProcessKilledThreeTimesWithinAMinuteEndsOnAPageWithTryAgain) {
    app = std::make_unique<AppUnderTest>(desktop, with_env({{"BRINDLECOVE_STANDIN_FOUND", "all"}}));
    ASSERT_TRUE(wait_until([&] { return service_page_works(*app); }, 30s))
        << url_of(*app) << app->stderr_text();
    const Json service = app->state()["child_pid"];
    for (int kill = 1; kill <= 2; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        ASSERT_NO_FATAL_FAILURE(kill_web_processes([&] { return service_page_works(*app); }));
    }
    kill_all(children_named(app->pid(), kWebProcess));
    const std::string stopped =
        "desktop: the window's page stopped working (it crashed); window main's page ended "
        "three times in a minute, so it is loaded again in 300s";
    // Not a blank window: a page of the shell's own says so, with "Try again".
    auto pause_page = [&] {
        if (url_of(*app).find("/stopped.html#") == std::string::npos || !loaded(*app))
            return Json();
        auto shown = app->eval("main",
                               "return [document.getElementById('head').textContent, "
                               "document.querySelector('button.go')?.textContent.trim()];");
        return shown ? *shown : Json();
    };
    ASSERT_TRUE(wait_until([&] { return pause_page().is_array(); }, 20s)) << url_of(*app) << log();
    EXPECT_EQ(pause_page(), Json::array({"Brindlecove's page stopped working", "Try again"}));
    EXPECT_EQ(count_of(log(), stopped), 1u) << log();
    EXPECT_FALSE(page_ready(*app));

    // "Try again" brings the page of the service that kept running.
    ASSERT_TRUE(app->eval("main", "document.querySelector('button.go').click(); return true;"));
    EXPECT_TRUE(wait_until([&] { return service_page_works(*app); }, 30s)) << url_of(*app) << log();
    EXPECT_EQ(app->state()["child_pid"], service) << "a second service was started";
    EXPECT_EQ(count_of(log(), "desktop: window main's page ended (it crashed); loading it again"),
              2u)
        << log();
}

}  // namespace
}  // namespace bc::e2e
