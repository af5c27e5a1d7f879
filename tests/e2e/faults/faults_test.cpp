// The real program under faults a desktop or a hostile page produces: a deep
// or huge bridge call, a service that dies while its page loads, a service
// line of many megabytes, damaged files in the data folder, FIFOs where the
// log and the frame guard belong, the signals a desktop sends at logout, a
// start with standard streams closed, a service whose page never comes up,
// data and logs folders the program cannot use, and starts without a display
// that say what is wrong and what to do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace bc::e2e {
namespace {

constexpr const char* kFoundAll = "BRINDLECOVE_STANDIN_FOUND";

bool page_ready(const AppUnderTest& app) {
    return app.state().value("page_ready", false);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The service program runs as the service (not for its check).
bool service_started(const AppUnderTest& app) {
    for (pid_t pid : children_named(app.pid(), "brindlecove")) {
        const std::string args = test::read_all("/proc/" + std::to_string(pid) + "/cmdline");
        if (args.find(std::string("--sidecar\0", 10)) != std::string::npos) return true;
    }
    return false;
}

class FaultsTest : public ::testing::Test {
  protected:
    Desktop desktop;
};

TEST_F(FaultsTest, ADeepOrHugeBridgeCallGetsTheArgumentErrorAndTheAppLivesOn) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }))
        << url_of(app) << app.stderr_text();

    // Posted as the page's own script would, past the bridge's helper.
    auto post = [&](const std::string& make_body) {
        return app.eval(
            "main",
            "const body = " + make_body +
                ";\n"
                "const r = await fetch('ipc://localhost/needs_count', {method: 'POST', body});\n"
                "return [body.length, await r.json()];");
    };
    // 80,000 levels deep, about 160 KB.
    auto deep = post("'{\"n\":' + '['.repeat(80000) + ']'.repeat(80000) + '}'");
    ASSERT_TRUE(deep) << app.last_error() << app.stderr_text();
    EXPECT_EQ((*deep)[1]["ok"], false);
    EXPECT_EQ((*deep)[1]["error"].get<std::string>().rfind(
                  "invalid args `args` for command `needs_count`: ", 0),
              0u)
        << (*deep)[1].dump();

    // Exactly 1 MiB, one flat text: the error names it with a short prefix.
    auto flat = post("'{\"n\":\"' + 'x'.repeat(1048576 - 8) + '\"}'");
    ASSERT_TRUE(flat) << app.last_error() << app.stderr_text();
    EXPECT_EQ((*flat)[0], 1048576);
    const std::string error = (*flat)[1].value("error", "");
    EXPECT_EQ(error.rfind("invalid args `n` for command `needs_count`: invalid type: string", 0),
              0u)
        << error;
    EXPECT_LT(error.size(), 200u);

    // The application still answers.
    auto fine = post("JSON.stringify({n: 2})");
    ASSERT_TRUE(fine) << app.last_error();
    EXPECT_EQ((*fine)[1]["ok"], true);
    EXPECT_EQ(app.state()["needs"], 2);
    EXPECT_TRUE(app.running());
}

TEST_F(FaultsTest, AServiceThatDiesRightAfterItsPortLineStillLeadsTheWindowToItsPage) {
    const auto marker = make_temp_dir("bc-e2e-once") / "exited";
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"},
                                        {"BRINDLECOVE_STANDIN_EXIT_ONCE", marker.string()}}));
    ASSERT_TRUE(wait_until([&] { return page_ready(app) && on_service_page(app); }, 40s))
        << url_of(app) << app.stderr_text()
        << test::read_all(app.data_dir() / "logs" / "runtime.log");
    EXPECT_TRUE(std::filesystem::exists(marker));
    // Whether the start saw the port line before the exit depends on which
    // of its two readers came first; either way the service was started again.
    std::string log;
    EXPECT_TRUE(wait_until(
        [&] {
            log = test::read_all(app.data_dir() / "logs" / "runtime.log");
            for (const char* stop :
                 {"it stopped (exit code: 1)", "it exited (exit code: 1) before it was ready"}) {
                if (log.find("desktop: Brindlecove stopped: " + std::string(stop) +
                             "; starting it again in 0s") != std::string::npos)
                    return true;
            }
            return false;
        },
        10s))
        << log;
    std::filesystem::remove_all(marker.parent_path());
}

TEST_F(FaultsTest, ATwentyMegabyteServiceLineLeavesTheStoppedPageSmall) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"},
                                        {"BRINDLECOVE_STANDIN_LONG_LINE", "20000000"},
                                        {"BRINDLECOVE_STANDIN_EXIT_CODE", "1"}}));
    // Five stops within a minute: restarts after 0, 2, 5 and 10 seconds, each
    // start reading a 20 MB line (slow on a small, busy machine).
    ASSERT_TRUE(wait_until(
        [&] { return url_of(app).find("stopped.html") != std::string::npos && loaded(app); }, 120s))
        << app.stderr_text();
    const std::string url = url_of(app);
    // 64 KiB of data, percent-encoded.
    EXPECT_LT(url.size(), 3u * 64 * 1024) << url.size();
    // The page answers, and its log lines are the texts of the data.
    auto log = app.eval("main", "return document.getElementById('log').textContent;");
    ASSERT_TRUE(log) << app.last_error();
    EXPECT_LT(log->get<std::string>().size(), 64u * 1024);

    // The log keeps each long line cut to 1 MiB and marked; rotation goes on
    // (the fifth line filled the file, so the latest ones are in ".1").
    std::string logged;
    for (const auto& entry : std::filesystem::directory_iterator(app.data_dir() / "logs")) {
        EXPECT_LT(entry.file_size(), 8u << 20) << entry.path();
        logged += test::read_all(entry.path());
    }
    EXPECT_EQ(count_of(logged, std::string(1000, 'x') + " [... 18951424 more bytes cut]\n"), 5u);
}

TEST_F(FaultsTest, DamagedStoresAreLeftByteForByteAndNamedOnce) {
    const std::string settings = R"({"alerts_off": true, "port": 8123, "my_note": "keep me")";
    const std::string places = R"({"main": {"x": 10, "y": 20)";
    AppOptions options = with_env({{kFoundAll, "all"}});
    options.prepare = [&](const std::filesystem::path& data_dir) {
        test::write_all(data_dir / "desktop.json", settings);
        test::write_all(data_dir / "window-state.json", places);
    };
    AppUnderTest app(desktop, options);
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); })) << app.stderr_text();
    EXPECT_EQ(app.state()["alerts_off"], false);
    ASSERT_TRUE(app.probe(Json{{"op", "quit"}}));
    auto status = app.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code: 0");

    EXPECT_EQ(test::read_all(app.data_dir() / "desktop.json"), settings);
    EXPECT_EQ(test::read_all(app.data_dir() / "window-state.json"), places);
    const std::string err = app.stderr_text();
    EXPECT_EQ(count_of(err, "desktop.json"), 1u) << err;
    EXPECT_EQ(count_of(err, "window-state.json"), 1u) << err;
}

TEST_F(FaultsTest, AFifoInPlaceOfTheLogHoldsUpNeitherTheRestartsNorTheStoppedPage) {
    // Nothing ever opens the other end: a log writer or the stopped page's
    // reader that waited for one would wait for ever.
    AppOptions options = with_env({{kFoundAll, "all"}, {"BRINDLECOVE_STANDIN_EXIT_CODE", "1"}});
    options.prepare = [](const std::filesystem::path& data_dir) {
        std::filesystem::create_directories(data_dir / "logs");
        ASSERT_EQ(mkfifo((data_dir / "logs" / "runtime.log").c_str(), 0600), 0);
    };
    AppUnderTest app(desktop, options);
    ASSERT_TRUE(wait_until(
        [&] { return url_of(app).find("stopped.html") != std::string::npos && loaded(app); }, 60s))
        << url_of(app) << app.stderr_text();
    EXPECT_TRUE(std::filesystem::is_fifo(app.data_dir() / "logs" / "runtime.log"));
    const std::string err = app.stderr_text();
    EXPECT_EQ(count_of(err, "runtime.log is not a regular file but a FIFO"), 1u) << err;
}

TEST_F(FaultsTest, AFifoInPlaceOfTheFrameGuardIsNotHandedToTheEngine) {
    // A copy of the program's folder whose frame guard is a FIFO: the
    // engine's web process would wait on it for ever, and the window would
    // stay blank.
    namespace fs = std::filesystem;
    const fs::path root = make_temp_dir("bc-e2e-guard");
    const fs::path folder = root / "app";
    const fs::path built = app_binary().parent_path();
    fs::create_directories(folder / "web-process");
    fs::copy_file(app_binary(), folder / "brindlecove-desktop");
    fs::copy_file(standin_binary(), folder / standin_binary().filename());
    fs::copy(built / "runtime", folder / "runtime", fs::copy_options::recursive);
    ASSERT_EQ(mkfifo((folder / "web-process" / "brindlecove-frame-guard.so").c_str(), 0600), 0);

    AppOptions options = with_env({{kFoundAll, "all"}});
    options.binary = folder / "brindlecove-desktop";
    {
        AppUnderTest app(desktop, options);
        ASSERT_TRUE(wait_until([&] { return on_service_page(app); }, 30s))
            << url_of(app) << app.stderr_text();
        const std::string err = app.stderr_text();
        EXPECT_NE(err.find("brindlecove-frame-guard.so is not a regular file but a FIFO"),
                  std::string::npos)
            << err;
    }
    fs::remove_all(root);
}

TEST_F(FaultsTest, ATermSignalStopsTheServiceThroughItsInputAndExitsWithZero) {
    // Once the service page is shown, and while the service is still starting
    // (it prints its port line, and reads its input, only after 4 seconds).
    struct Case {
        const char* when;
        const char* port_line_after_ms;
    };
    for (const Case& c : {Case{"running", "0"}, Case{"starting", "4000"}}) {
        const auto folder = make_temp_dir("bc-e2e-term");
        const auto closed = folder / "stdin-closed";
        AppUnderTest app(
            desktop, with_env({{kFoundAll, "all"},
                               {"BRINDLECOVE_STANDIN_STDIN_CLOSED", closed.string()},
                               {"BRINDLECOVE_STANDIN_PORT_LINE_AFTER_MS", c.port_line_after_ms}}));
        if (std::string(c.when) == "running") {
            ASSERT_TRUE(wait_until([&] { return on_service_page(app); })) << app.stderr_text();
        } else {
            ASSERT_TRUE(wait_until([&] { return service_started(app); })) << app.stderr_text();
        }
        ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
        auto status = app.wait_exit(20s);
        ASSERT_TRUE(status) << c.when;
        EXPECT_EQ(status->text(), "exit code: 0") << c.when;
        EXPECT_TRUE(std::filesystem::exists(closed)) << c.when << ": " << app.stderr_text();
        std::filesystem::remove_all(folder);
    }
}

TEST_F(FaultsTest, ASecondSignalDuringTheStopEndsAtOnce) {
    AppUnderTest app(
        desktop, with_env({{kFoundAll, "all"}, {"BRINDLECOVE_STANDIN_IGNORE_STDIN_CLOSE", "1"}}));
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); })) << app.stderr_text();
    const pid_t service = app.state()["child_pid"].get<pid_t>();
    ASSERT_EQ(kill(app.pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return app.state().value("quitting", false); }, 5s));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(app.pid(), SIGINT), 0);
    auto status = app.wait_exit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code: 130");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    // The service goes with the process.
    EXPECT_TRUE(wait_until([&] { return kill(service, 0) != 0; }, 10s));
}

TEST_F(FaultsTest, AStartWithStandardStreamsClosedRunsAsUsual) {
    // The launcher, as users start it, with the streams closed as a desktop's
    // starter or a service manager may leave them. The program's descriptors
    // must not take their numbers.
    for (const char* closed : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
        AppOptions options = with_env({{kFoundAll, "all"}});
        options.binary = "/bin/sh";
        options.args = {"-c", std::string("exec \"$0\" ") + closed, launcher_binary().string()};
        AppUnderTest app(desktop, options);
        EXPECT_TRUE(wait_until([&] { return on_service_page(app); }))
            << closed << ": " << url_of(app) << app.stderr_text();
        EXPECT_EQ(app.stderr_text().find("single instance"), std::string::npos)
            << closed << ": " << app.stderr_text();
        // The instance is served: a second start hands over and ends with 0.
        auto second = app.start_again({}, {}, {}, launcher_binary());
        ASSERT_TRUE(second) << closed << ": " << second.error();
        EXPECT_EQ(second->status.text(), "exit code: 0") << closed << ": " << second->err;
        EXPECT_TRUE(app.running()) << closed;
    }
}

// The stopped page's texts and whether "Try again" is on it.
struct StoppedPage {
    std::string head;
    std::string what;
    bool try_again = false;
};

std::optional<StoppedPage> stopped_page(const AppUnderTest& app) {
    if (url_of(app).find("/stopped.html#") == std::string::npos || !loaded(app))
        return std::nullopt;
    auto shown = app.eval("main",
                          "return [document.getElementById('head').textContent, "
                          "document.getElementById('what').textContent, "
                          "document.querySelector('button.go')?.textContent.trim() ?? ''];");
    if (!shown) return std::nullopt;
    return StoppedPage{(*shown)[0], (*shown)[1], (*shown)[2] == "Try again"};
}

// A stand-in whose page half-works (BRINDLECOVE_STANDIN_PAGE) while a file
// exists, with the page's deadline cut to 12 seconds (a good page loads
// within a few, even on a busy machine).
class HalfWorkingPage {
  public:
    explicit HalfWorkingPage(const char* mode)
        : m_mode(mode), m_folder(make_temp_dir("bc-e2e-page")), m_broken(m_folder / "broken") {}
    ~HalfWorkingPage() { std::filesystem::remove_all(m_folder); }
    HalfWorkingPage(const HalfWorkingPage&) = delete;
    HalfWorkingPage& operator=(const HalfWorkingPage&) = delete;

    AppOptions options() const {
        return with_env({{kFoundAll, "all"},
                         {"BRINDLECOVE_STANDIN_PAGE", m_mode},
                         {"BRINDLECOVE_STANDIN_PAGE_WHILE", m_broken.string()},
                         {"BRINDLECOVE_E2E_PAGE_LOAD_LIMIT_MS", "12000"}});
    }
    // From the next start of the service on.
    void break_it() const { test::write_all(m_broken, ""); }
    void mend_it() const { std::filesystem::remove(m_broken); }

  private:
    const char* m_mode;
    std::filesystem::path m_folder;
    std::filesystem::path m_broken;
};

// The window ends on the stopped page with "Try again", its sentence
// beginning with `why`, and the service is stopped; once the page works
// again, "Try again" brings it back.
void expect_stopped_then_back(AppUnderTest& app, const HalfWorkingPage& page, const char* why,
                              std::chrono::milliseconds limit) {
    std::optional<StoppedPage> shown;
    ASSERT_TRUE(wait_until([&] { return (shown = stopped_page(app)).has_value(); }, limit))
        << url_of(app) << app.stderr_text()
        << test::read_all(app.data_dir() / "logs" / "runtime.log");
    EXPECT_EQ(shown->head, "Brindlecove stopped");
    EXPECT_EQ(shown->what.rfind(why, 0), 0u) << shown->what;
    EXPECT_TRUE(shown->try_again);
    EXPECT_TRUE(app.state()["child_pid"].is_null());
    EXPECT_FALSE(service_started(app)) << "the service was not stopped";
    // The page stays: nothing (the engine's error page of the stopped
    // service's connection) takes its place afterwards.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(stopped_page(app).has_value()) << url_of(app);

    page.mend_it();
    ASSERT_TRUE(app.eval("main", "document.querySelector('button.go').click(); return true;"));
    EXPECT_TRUE(wait_until([&] { return on_service_page(app) && page_ready(app); }, 30s))
        << url_of(app) << app.stderr_text();
}

struct HalfWorkingCase {
    const char* page;
    const char* why;  // how the stopped page's sentence begins
};

TEST_F(FaultsTest, AServicePageThatNeverComesUpEndsOnTheStoppedPageAndTryAgainBringsItBack) {
    const HalfWorkingCase cases[] = {
        {"silent", "Brindlecove's page did not load within 12 seconds."},
        {"refuse", "Brindlecove's page did not load (Could not connect"},
        {"garbage", "Brindlecove's page did not load ("},
        {"headers", "Brindlecove's page did not load ("},
        // Frozen: its stop waits out the ten seconds and kills it, which
        // resets the page's connection.
        {"frozen", "Brindlecove's page did not load within 12 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const HalfWorkingPage page(c.page);
        page.break_it();
        AppUnderTest app(desktop, page.options());
        expect_stopped_then_back(app, page, c.why, 45s);
    }
}

// The same failures after the service page worked, when the service is
// killed and comes back on its own port, whose origin the window shows.
TEST_F(FaultsTest, AServiceRestartedOnItsOwnPortWhosePageNeverComesUpEndsOnTheStoppedPage) {
    const HalfWorkingCase cases[] = {
        {"silent", "Brindlecove's page did not load within 12 seconds."},
        {"garbage", "Brindlecove's page did not load ("},
        {"frozen", "Brindlecove's page did not load within 12 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const HalfWorkingPage page(c.page);
        AppUnderTest app(desktop, page.options());
        ASSERT_TRUE(wait_until([&] { return on_service_page(app) && page_ready(app); }, 30s))
            << url_of(app) << app.stderr_text();
        const Json before = app.state();

        page.break_it();
        ASSERT_EQ(kill(before["child_pid"].get<pid_t>(), SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] {
            const Json now = app.state();
            return now["child_pid"].is_number() && now["child_pid"] != before["child_pid"];
        })) << app.stderr_text();
        EXPECT_EQ(app.state()["port"], before["port"]) << "not restarted on its own port";
        expect_stopped_then_back(app, page, c.why, 60s);
        const std::string log = test::read_all(app.data_dir() / "logs" / "runtime.log");
        EXPECT_NE(log.find("desktop: Brindlecove stopped: it stopped (signal: 9 (SIGKILL)); "
                           "starting it again in 0s"),
                  std::string::npos)
            << log;
    }
}

TEST_F(FaultsTest, ALogsFolderThatCannotBeMadeIsNamedOnTheStoppedPage) {
    AppOptions options = with_env({{kFoundAll, "all"}});
    options.prepare = [](const std::filesystem::path& data_dir) {
        std::filesystem::create_directories(data_dir);
        test::write_all(data_dir / "logs", "a file where the logs folder belongs");
    };
    AppUnderTest app(desktop, options);
    // Five failed starts, after 0, 2, 5 and 10 seconds.
    std::optional<StoppedPage> page;
    ASSERT_TRUE(wait_until([&] { return (page = stopped_page(app)).has_value(); }, 40s))
        << url_of(app) << app.stderr_text();
    EXPECT_EQ(page->head, "Brindlecove did not start");
    EXPECT_EQ(
        page->what.rfind(
            "Its logs folder " + (app.data_dir() / "logs").string() + " could not be made (", 0),
        0u)
        << page->what;
    EXPECT_TRUE(page->try_again);
}

TEST_F(FaultsTest, ADataFolderThatCannotBeUsedIsNamedInAWindowAndTheStartFails) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& data_dir)> make;
        std::string problem;  // after "The data folder <path> "
    };
    const Case cases[] = {
        {"dangling link",
         [](const fs::path& d) { fs::create_directory_symlink(d.parent_path() / "gone", d); },
         "is a link to "},
        {"file", [](const fs::path& d) { test::write_all(d, "not a folder"); },
         "is a file, not a folder."},
        {"loop", [](const fs::path& d) { fs::create_directory_symlink(d, d); },
         "is a link that leads round in a loop."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppOptions options;
        options.probe = false;
        options.prepare = [&](const fs::path& data_dir) {
            fs::create_directories(data_dir.parent_path());
            c.make(data_dir);
        };
        AppUnderTest app(desktop, options);
        const std::string sentence = "The data folder " + app.data_dir().string() + " " + c.problem;
        const std::string id = desktop.mapped_window("^Brindlecove$", 20s);
        ASSERT_FALSE(id.empty()) << app.stderr_text();
        EXPECT_NE(app.stderr_text().find(sentence), std::string::npos) << app.stderr_text();
        EXPECT_TRUE(app.running()) << "ended before its window was closed";
        ASSERT_TRUE(desktop.run({"xdotool", "windowactivate", "--sync", id}));
        ASSERT_TRUE(desktop.run({"xdotool", "key", "--clearmodifiers", "Return"}));
        auto status = app.wait_exit(10s);
        ASSERT_TRUE(status) << app.stderr_text();
        EXPECT_EQ(status->text(), "exit code: 1");
    }
}

// A start without a display has no window to speak in: what stops it is one
// line on standard error that names the cause and what to do. Under root,
// whom no mode stops, the starts run as nobody.
TEST(StartWithoutADisplay, SaysWhatIsWrongAndWhatToDo) {
    namespace fs = std::filesystem;
    constexpr uid_t kNobody = 65534;
    const bool root = getuid() == 0;
    const std::vector<std::string> as_runner =
        root ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "--"}
             : std::vector<std::string>{};
    const fs::path launcher = fs::canonical(launcher_binary());
    if (root) {
        auto runs = proc::run_to_end([&] {
            auto argv = as_runner;
            argv.insert(argv.end(), {"test", "-x", launcher.string()});
            return argv;
        }());
        if (!runs || runs->status.code() != 0)
            GTEST_SKIP() << "nobody cannot run " << launcher << " from this build folder";
    }
    auto own = [&](const fs::path& path) {
        if (root) {
            ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path;
        }
    };
    struct Case {
        const char* name;
        bool needs_root;  // to make a file of another user
        std::function<void(const fs::path& data_dir)> make;
        std::function<std::vector<std::string>(const fs::path& data_dir)> words;
    };
    const Case cases[] = {
        {"a fresh data folder that cannot be written", false,
         [&](const fs::path& d) {
             fs::create_directory(d);
             own(d);
             fs::permissions(d, fs::perms(0555));
         },
         [](const fs::path& d) {
             return std::vector<std::string>{
                 "single instance: The data folder " + d.string() +
                 " cannot be written (Permission denied), so the instance lock instance.lock "
                 "cannot be made in it. Make it writable for your user (chmod u+w " +
                 d.string() + ")"};
         }},
        {"another user's lock", true,
         [&](const fs::path& d) {
             fs::create_directory(d);
             own(d);
             test::write_all(d / "instance.lock", "");  // root's, as after a start as root
             fs::permissions(d / "instance.lock", fs::perms(0600));
         },
         [](const fs::path& d) {
             return std::vector<std::string>{
                 "single instance: The instance lock " + (d / "instance.lock").string() +
                     " belongs to another user (root), so this start cannot open it "
                     "(Permission denied)",
                 "Give the data folder back to your user (sudo chown -R nobody " + d.string() +
                     ")"};
         }},
        {"the data folder a file", false,
         [](const fs::path& d) { test::write_all(d, "not a folder"); },
         [](const fs::path& d) {
             return std::vector<std::string>{
                 "single instance: The data folder " + d.string() +
                 " is a file, not a folder. Move it away or remove it, then start the program "
                 "again."};
         }},
        {"no display", false, [](const fs::path&) {},
         [&](const fs::path&) {
             return std::vector<std::string>{
                 "the desktop app: cannot open display: no graphical session was found (DISPLAY "
                 "and WAYLAND_DISPLAY are unset). Start the program from a desktop session, or "
                 "give it a virtual display: xvfb-run " +
                 launcher.string() + "\n"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;  // no file of another user can be made
        const fs::path home = make_temp_dir("bc-e2e-nodisplay");
        own(home);
        const fs::path data_dir = home / "data" / "brindlecove.desktop";
        fs::create_directory(home / "data");
        own(home / "data");
        c.make(data_dir);
        proc::RunOptions options;
        options.env = {{"HOME", home.string()},
                       {"XDG_DATA_HOME", (home / "data").string()},
                       {"XDG_CACHE_HOME", (home / "cache").string()},
                       {"XDG_RUNTIME_DIR", home.string()},
                       {"GDK_BACKEND", "x11"}};
        options.timeout = 60s;
        auto argv = as_runner;
        argv.insert(argv.end(),
                    {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", launcher.string()});
        auto run = proc::run_to_end(argv, options);
        fs::permissions(home, fs::perms::owner_all);
        if (fs::is_directory(data_dir)) fs::permissions(data_dir, fs::perms::owner_all);
        fs::remove_all(home);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->status.text(), "exit code: 1") << run->err;
        for (const std::string& words : c.words(data_dir))
            EXPECT_NE(run->err.find(words), std::string::npos) << words << "\nin: " << run->err;
    }
}

}  // namespace
}  // namespace bc::e2e
