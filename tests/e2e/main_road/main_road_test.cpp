// The real program on a private desktop with the stand-in service: the splash,
// the service page, its commands, the bridge's refusals, supervision, quitting
// and the navigation guard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "harness.h"

namespace bc::e2e {
namespace {

constexpr const char* kFoundAll = "BRINDLECOVE_STANDIN_FOUND";

// Calls a command from the page in `window` and gives {"ok": …, "value"|"error": …}.
std::optional<Json> call_from(const AppUnderTest& app, const std::string& window,
                              const std::string& command, const Json& args = Json::object()) {
    // The command name goes through Json(...).dump(), so it arrives as a quoted, escaped string
    // literal. A rejected invoke becomes {ok: false, error: String(e)} instead of an eval failure,
    // so refusals can be compared as text. For example, call_from(app, "main", "typing") runs
    // invoke("typing", {}) and gives {"ok": true, "value": ...}.
    return app.eval(
        window, "return await window.__BRINDLECOVE__.invoke(" + Json(command).dump() + ", " +
                    args.dump() +
                    ").then(v => ({ok: true, value: v}), e => ({ok: false, error: String(e)}));");
}

// The splash as the first service start shows it: the window is created on
// the same address, so wait for that start to have made its logs folder,
// which comes after it showed the splash.
bool on_splash(const AppUnderTest& app) {
    // The cheap file check runs first, and && stops before the window is queried. The "#{}"
    // fragment marks the splash as started with an empty JSON object.
    return std::filesystem::exists(app.data_dir() / "logs") &&
           url_of(app).ends_with("index.html#{}") && loaded(app);
}

bool process_gone(pid_t pid) {
    // Signal 0 only checks whether the process exists. Only ESRCH counts as gone; EPERM means the
    // process exists but belongs to someone else. The pid > 0 guard matters because kill(0, ...)
    // and negative pids address process groups, so a zero pid never counts as gone.
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

std::string read_text(const std::filesystem::path& path) {
    // Binary mode keeps the NUL separators of /proc files. A file that cannot be opened gives an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The token a service process was started with, from its environment.
std::string service_token(pid_t pid) {
    // The environ file is a run of NAME=value entries, each ended by a NUL.
    const std::string environment = read_text("/proc/" + std::to_string(pid) + "/environ");
    const std::string name = "BRINDLECOVE_SIDECAR_TOKEN=";
    const auto at = environment.find(name);
    // A service started without the token variable gives an empty string, which fails the
    // 48-character check in the caller.
    if (at == std::string::npos) return "";
    const auto start = at + name.size();
    // If the last entry has no NUL, find gives npos and substr stops at the end of the text. For
    // example, "A=1\0<name>abc\0" gives "abc".
    return environment.substr(start, environment.find('\0', start) - start);
}

// Each test gets its own Desktop, built before the test and torn down after it. Every AppUnderTest
// in a test runs on that desktop.
class MainRoadTest : public ::testing::Test {
  protected:
    Desktop desktop;
};

TEST_F(MainRoadTest, SplashShowsTheLogoWhileTheServiceStarts) {
    AppUnderTest app(desktop,
                     with_env({{kFoundAll, "all"}, {"BRINDLECOVE_STANDIN_PORT_LINE", "never"}}));
    // The splash is created on the same address the service start uses, so on_splash also waits
    // for the logs folder.
    ASSERT_TRUE(wait_until([&] { return on_splash(app); }));
    // The splash fades in 300 ms after it loads.
    ASSERT_TRUE(wait_until([&] {
        auto shown = app.eval(
            "main", "return document.getElementById('splash').classList.contains('shown');");
        // eval gives an optional Json; an empty optional (a failed script) keeps the wait going.
        return shown && *shown == true;
    }));
    // The fade takes 0.15 s: the screenshot waits for it to end.
    ASSERT_TRUE(wait_until([&] {
        auto opacity =
            app.eval("main", "return getComputedStyle(document.getElementById('splash')).opacity;");
        // The computed opacity is a CSS string, so it is compared with "1", not with a number.
        return opacity && *opacity == "1";
    }));
    // The shot is taken only once the opacity reaches 1, so half-faded pixels cannot lower the
    // colour count below.
    const auto shot = desktop.screenshot(app.home() / "splash.png");
    // The logo's accent tile (light scheme) fills a good part of a 56 px square.
    EXPECT_GT(desktop.count_colour(shot, "#5d52b0"), 800);
    EXPECT_EQ(app.window("main").value("title", ""), "Brindlecove");
}

TEST_F(MainRoadTest, ServicePageOpensThroughTheEntryAddressAndCallsItsFourCommands) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    // On failure, the address reached and the program's stderr are printed.
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }))
        << url_of(app) << app.stderr_text();
    EXPECT_TRUE(url_of(app).ends_with("/")) << url_of(app);

    auto ready =
        app.eval("main", "return JSON.stringify(await window.__BRINDLECOVE__.invoke('ready'));");
    ASSERT_TRUE(ready) << app.last_error();
    EXPECT_EQ(*ready,
              R"({"version":"0.1.0","commands":["notify","needs_count","ready","typing"]})");

    // The probe's "state" op reads needs and sessions back from the program's state, so these
    // checks show the call reached the shell, not just the bridge.
    auto needs = call_from(app, "main", "needs_count", {{"n", 3}, {"sessions", 1}});
    ASSERT_TRUE(needs);
    EXPECT_EQ((*needs)["ok"], true);
    EXPECT_EQ(app.state()["needs"], 3);
    EXPECT_EQ(app.state()["sessions"], 1);
    EXPECT_EQ((*call_from(app, "main", "typing"))["ok"], true);
    EXPECT_EQ((*call_from(app, "main", "notify",
                          {{"key", "k"}, {"title", "t"}, {"body", "b"}, {"path", "/queue"}}))["ok"],
              true);

    // The local pages' commands are not the service page's.
    for (const char* command : {"retry", "install_progress", "check_again", "quit_now"}) {
        // Each of these commands belongs to the local pages and must be refused with the
        // permission text, not with "not found".
        auto refused = call_from(app, "main", command);
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["error"], std::string("Command ") + command + " not allowed by ACL");
    }
    // A negative n fails argument checking. rfind(prefix, 0) == 0 is a starts-with test, so only
    // the prefix is pinned and the detail after the colon may change.
    auto bad = call_from(app, "main", "needs_count", {{"n", -1}});
    EXPECT_EQ(
        (*bad)["error"].get<std::string>().rfind("invalid args `n` for command `needs_count`: ", 0),
        0u)
        << bad->dump();

    // The token reaches the service and the page only: the service's own
    // environment holds it, and no log, settings file or diagnostic does.
    const std::string token = service_token(app.state()["child_pid"].get<pid_t>());
    // The token must be exactly 48 characters long.
    ASSERT_EQ(token.size(), 48u);
    EXPECT_EQ(url_of(app).find(token), std::string::npos) << "the page kept the entry address";
    EXPECT_EQ(app.stderr_text().find(token), std::string::npos);
    EXPECT_EQ(read_text(app.data_dir() / "logs" / "runtime.log").find(token), std::string::npos);
    // The last three checks search the stderr text, the runtime log and the settings file for the
    // token.
    EXPECT_EQ(read_text(app.data_dir() / "desktop.json").find(token), std::string::npos);
}

TEST_F(MainRoadTest, LocalPageCallsAreCheckedAgainstTheirWindowsGrants) {
    AppUnderTest app(desktop,
                     with_env({{kFoundAll, "all"}, {"BRINDLECOVE_STANDIN_PORT_LINE", "never"}}));
    // With the port line set to "never", the window stays on the splash, a local page with its own
    // grants.
    ASSERT_TRUE(wait_until([&] { return on_splash(app); }));

    auto granted = call_from(app, "main", "install_progress");
    ASSERT_TRUE(granted) << app.last_error();
    EXPECT_EQ((*granted)["ok"], true);
    // install_progress is granted to the splash, and here it answers with an empty string.
    EXPECT_EQ((*granted)["value"], "");

    auto ungranted = call_from(app, "main", "ready");
    // ready is granted only to the service page, so the splash gets the permission refusal.
    EXPECT_EQ((*ungranted)["error"], "Command ready not allowed by ACL");
    auto unknown = call_from(app, "main", "quit-now");
    // The hyphenated name is no command at all, so it gets "not found". This shows how an unknown
    // name differs from an ungranted one.
    EXPECT_EQ((*unknown)["error"], "Command quit-now not found");
    // Names that do not decode keep their raw text; arguments over the cap
    // get a refusal of their own, not the permission text.
    auto raw_post = [&](const std::string& path, const std::string& body_js) {
        // raw_post skips invoke and posts straight to the ipc transport, returning only the error
        // field. If the script itself fails, it gives the eval error instead.
        auto answer = app.eval("main", "return await fetch('ipc://localhost/" + path +
                                           "', {method: 'POST', body: " + body_js +
                                           "}).then(r => r.json()).then(m => m.error);");
        return answer ? answer->get<std::string>() : app.last_error();
    };
    // "%ZZ" is not valid percent-encoding, and "%00" would decode to a NUL. Both come back under
    // their raw text.
    EXPECT_EQ(raw_post("%ZZ", "'{}'"), "Command %ZZ not found");
    EXPECT_EQ(raw_post("quit%00now", "'{}'"), "Command quit%00now not found");
    // The body is 1<<20 = 1048576 x characters plus the 9 characters around them ({"x": "" and
    // "}), so it is 1048585 bytes, just over 1 MiB.
    EXPECT_EQ(raw_post("install_progress", "'{\"x\": \"' + 'x'.repeat(1 << 20) + '\"}'"),
              "Command install_progress refused: its arguments are larger than 1 MiB");
    auto listen = app.eval("main",
                           "return await window.__BRINDLECOVE__.listen('navigate', () => "
                           "{}).then(() => 'ok', e => String(e));");
    // listen goes through core:event|listen, which the splash is not granted.
    EXPECT_EQ(*listen, "Command core:event|listen not allowed by ACL");
    auto bad_argument = call_from(app, "main", "install_need", {{"id", 5}});
    EXPECT_EQ((*bad_argument)["ok"], false);
    // The error names the argument, so the call got past the permission check and was stopped by
    // argument checking.
    EXPECT_NE((*bad_argument)["error"].get<std::string>().find(
                  "invalid args `id` for command `install_need`"),
              std::string::npos)
        << bad_argument->dump();
}

TEST_F(MainRoadTest, AFrameOfAnotherOriginDoesNotBorrowThePagesRights) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    // The service page is needed here because needs_count is granted only there.
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }));
    // A sandboxed frame has an origin of its own; it calls the bridge's
    // transport directly, as a hostile frame would.
    auto answer = app.eval("main", R"JS(
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.srcdoc = `<script>
          fetch('ipc://localhost/needs_count', {method: 'POST', body: '{"n": 7}'})
            .then(r => r.json()).then(m => parent.postMessage(m, '*'), e => parent.postMessage({error: String(e)}, '*'));
        </script>`;
        const answer = new Promise(resolve => window.addEventListener('message', e => resolve(e.data), {once: true}));
        document.body.appendChild(frame);
        return await answer;
    )JS");
    ASSERT_TRUE(answer);
    // The default of true makes a reply without "ok" fail this expectation. The bridge must
    // therefore answer the frame with an explicit "ok" that is not true.
    EXPECT_NE(answer->value("ok", true), true) << answer->dump();
    // needs still at 0 shows that the frame's n = 7 never reached the program's state.
    EXPECT_EQ(app.state()["needs"], 0);
}

TEST_F(MainRoadTest, TheServicePageCannotFrameALocalPage) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }));
    // A local page in a frame would be a document of another origin; a
    // refused load leaves the frame's own empty document.
    auto framed = app.eval("main", R"JS(
        const frame = document.createElement('iframe');
        frame.src = 'app://pages.invalid/quit.html';
        document.body.appendChild(frame);
        await new Promise(resolve => setTimeout(resolve, 1500));
        const doc = frame.contentDocument;
        return doc ? [doc.URL, doc.body ? doc.body.innerHTML : ''] : 'the local page loaded';
    )JS");
    ASSERT_TRUE(framed) << app.last_error();
    // A refused load leaves about:blank with an empty body. A document that cannot be read gives
    // the text in the script's else branch, which fails this check.
    EXPECT_EQ(*framed, Json::array({"about:blank", ""}));
}

TEST_F(MainRoadTest, TheEngineWritesOnlyIntoOurFolders) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }));
    // Writing to localStorage makes the engine put storage on disk before the quit, so its folders
    // exist to be checked.
    ASSERT_TRUE(app.eval("main", "localStorage.setItem('k', 'v'); return 1;"));
    ASSERT_TRUE(app.probe(Json{{"op", "quit"}}));
    // The folders are listed only after the program has exited, so no writes are still pending.
    ASSERT_TRUE(app.wait_exit(20s));

    std::string listing;
    bool foreign = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app.home())) {
        const std::string path = entry.path().string();
        listing += path + "\n";
        // Any path containing the hyphenated folder name counts as foreign. The full listing is
        // printed on failure.
        if (path.find("brindlecove-desktop") != std::string::npos) foreign = true;
    }
    EXPECT_FALSE(foreign) << listing;
    EXPECT_TRUE(std::filesystem::is_directory(app.data_dir() / "webkit")) << listing;
    // The engine's data must sit under the program's data folder and its cache under ~/.cache,
    // both named with the dotted form.
    EXPECT_TRUE(
        std::filesystem::is_directory(app.home() / ".cache" / "brindlecove.desktop" / "webkit"))
        << listing;
}

TEST_F(MainRoadTest, ClosingTheMainWindowHidesItAndKeepsTheProcess) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }));
    ASSERT_TRUE(app.probe(Json{{"op", "close"}, {"window", "main"}}));
    // The default of true means a reply without "visible" does not count as hidden.
    ASSERT_TRUE(wait_until([&] { return app.window("main").value("visible", true) == false; }));
    // The pause gives the process time to exit if closing had quit it.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(app.window("main").value("exists", false));
}

// One real crash and restart. The growing restart delays, the stopped page
// after five stops, the 15-second start limit and the kill of a service that
// ignores the stop are timed with the manual clock in
// tests/integration/shell/supervision_test.cpp.
TEST_F(MainRoadTest, ACrashedServiceIsStartedAgain) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    // child_pid is null until the service has been spawned.
    ASSERT_TRUE(wait_until([&] { return !app.state()["child_pid"].is_null(); }));
    const pid_t first = app.state()["child_pid"].get<pid_t>();
    // SIGKILL leaves the service no chance to exit in order, so the program sees a crash.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] {
        auto pid = app.state()["child_pid"];
        // The wait ends only when a new, different pid is reported.
        return !pid.is_null() && pid.get<pid_t>() != first;
    }));
    const std::string log = read_text(app.data_dir() / "logs" / "runtime.log");
    // The first restart after a crash is logged with a delay of 0s.
    EXPECT_NE(log.find("desktop: Brindlecove stopped: it stopped (signal: 9 (SIGKILL)); starting "
                       "it again in 0s"),
              std::string::npos)
        << log;
}

TEST_F(MainRoadTest, QuittingWithoutSessionsStopsTheServiceAndExitsWithZero) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }));
    // The pid is taken before quitting, because the state is gone once the program has exited.
    const pid_t service = app.state()["child_pid"].get<pid_t>();
    ASSERT_TRUE(app.probe(Json{{"op", "quit"}}));
    auto status = app.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code: 0");
    // The service ended on its closed standard input and was reaped.
    EXPECT_TRUE(wait_until([&] { return process_gone(service); }, 5s));
}

TEST_F(MainRoadTest, QuittingWithSessionsAsksFirst) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }));
    // Two running sessions are what makes quit ask first.
    ASSERT_EQ((*call_from(app, "main", "needs_count", {{"n", 0}, {"sessions", 2}}))["ok"], true);

    ASSERT_TRUE(app.probe(Json{{"op", "quit"}}));
    ASSERT_TRUE(wait_until([&] { return app.window("quit").value("exists", false); }));
    auto quit = app.window("quit");
    EXPECT_EQ(quit["title"], "Quit Brindlecove?");
    // %22 is the percent-encoded quote, so the fragment is the JSON {"sessions":2}.
    EXPECT_NE(quit["url"].get<std::string>().find("quit.html#{%22sessions%22:2}"),
              std::string::npos);
    ASSERT_TRUE(wait_until([&] {
        auto text = app.eval("quit", "return document.getElementById('b').textContent;");
        // Only the start of the text is pinned; the page may add more after it.
        return text &&
               text->get<std::string>().rfind("2 sessions keep running in the background.", 0) == 0;
    }));
    // 420 by 190 inside: the window and the page agree (once the window
    // manager has placed the window).
    EXPECT_TRUE(wait_until(
        [&] {
            // quit is assigned again on every try, so the failure message shows the latest
            // reading. GTK's requested size, the view's allocation, the window's own height and
            // the page's innerWidth/innerHeight must all be 420 by 190.
            quit = app.window("quit");
            return quit["width"] == 420 && quit["height"] == 190 && quit["view_width"] == 420 &&
                   quit["view_height"] == 190 && quit["window_height"] == 190 &&
                   app.eval("quit", "return [innerWidth, innerHeight];") == Json::array({420, 190});
        },
        5s))
        << quit.dump();

    // Cancel closes it; Escape too. The script's answer is not waited for: the
    // window may close before it comes back, and then it never does.
    (void)app.eval("quit",
                   "setTimeout(() => document.querySelector("
                   "'button[data-call=cancel_quit]').click()); return 1;");
    // The default of true keeps a reply without "exists" from passing as closed.
    ASSERT_TRUE(wait_until([&] { return !app.window("quit").value("exists", true); }));
    ASSERT_TRUE(app.probe(Json{{"op", "quit"}}));
    // Waiting for loaded makes sure the page's key handler is in place before Escape is sent.
    ASSERT_TRUE(wait_until(
        [&] { return app.window("quit").value("exists", false) && loaded(app, "quit"); }));
    (void)app.eval("quit",
                   "setTimeout(() => document.dispatchEvent(new KeyboardEvent('keydown', "
                   "{key: 'Escape', bubbles: true}))); return 1;");
    ASSERT_TRUE(wait_until([&] { return !app.window("quit").value("exists", true); }));
    // Neither Cancel nor Escape ends the program.
    EXPECT_TRUE(app.running());

    // Quit exits.
    ASSERT_TRUE(app.probe(Json{{"op", "quit"}}));
    ASSERT_TRUE(wait_until(
        [&] { return app.window("quit").value("exists", false) && loaded(app, "quit"); }));
    // The click's answer never comes: the program ends while it stops the service.
    (void)app.eval("quit",
                   "setTimeout(() => document.querySelector('button[data-call=quit_now]').click(), "
                   "0); return 1;");
    // Clicking quit_now makes the program exit with code 0.
    auto status = app.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code: 0");
}

TEST_F(MainRoadTest, TheMainWindowComesBackWithTheSizeAndPlaceItHadAtQuit) {
    // Both runs share this home, so the second one reads the window state the first one saved.
    const auto home = make_temp_dir("bc-e2e-window-state");
    // Both runs stay on the splash because the port line is "never".
    AppOptions options = with_env({{kFoundAll, "all"}, {"BRINDLECOVE_STANDIN_PORT_LINE", "never"}});
    options.home = home;
    Json before;
    {
        AppUnderTest app(desktop, options);
        ASSERT_TRUE(wait_until([&] { return on_splash(app); }));
        const std::string id = desktop.mapped_window("^Brindlecove$");
        ASSERT_FALSE(id.empty());
        // --sync waits for the window manager to apply the size before the next step.
        ASSERT_TRUE(desktop.run({"xdotool", "windowsize", "--sync", id, "900", "640"}));
        ASSERT_TRUE(desktop.run({"xdotool", "windowmove", "--sync", id, "60", "40"}));
        ASSERT_TRUE(wait_until([&] {
            before = app.window("main");
            // The probe may report the new size later than xdotool returns, so it is polled.
            return before["width"] == 900 && before["height"] == 640;
        })) << before.dump();
        ASSERT_TRUE(app.probe(Json{{"op", "quit"}}));
        ASSERT_TRUE(app.wait_exit(20s));
    }
    std::ifstream file(home / ".local/share/brindlecove.desktop/window-state.json");
    // Parsing runs without exceptions. A missing or broken file gives a discarded value, which
    // fails the is_object check.
    const Json saved = Json::parse(file, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["main"]["width"], 900) << saved.dump();
    EXPECT_EQ(saved["main"]["height"], 640) << saved.dump();
    {
        AppUnderTest again(desktop, options);
        ASSERT_TRUE(wait_until([&] { return on_splash(again); }));
        const Json after = again.window("main");
        EXPECT_EQ(after["width"], 900) << after.dump();
        EXPECT_EQ(after["height"], 640) << after.dump();
        // The position is compared with what the probe read before quitting, not with the 60,40
        // given to the move. The probe reads the root origin, which the window manager's frame can
        // shift.
        EXPECT_EQ(after["x"], before["x"]) << after.dump() << before.dump();
        EXPECT_EQ(after["y"], before["y"]) << after.dump() << before.dump();
    }
    // The temporary home is removed only when every assertion above has passed.
    std::filesystem::remove_all(home);
}

TEST_F(MainRoadTest, TheGuardSendsWebAddressesToTheOpenerAndKeepsThePage) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }));
    const std::string page = url_of(app);

    // A web address the page navigates to goes to the opener instead of replacing the page.
    ASSERT_TRUE(app.eval("main", "location.href = 'https://example.org/elsewhere'; return 1;"));
    ASSERT_TRUE(wait_until([&] { return !app.opened().empty(); })) << app.stderr_text();
    EXPECT_EQ(app.opened().front(), "https://example.org/elsewhere");

    // A file address is neither opened nor followed, so only the two web addresses are expected
    // below.
    ASSERT_TRUE(app.eval("main", "location.href = 'file:///etc/passwd'; return 1;"));
    ASSERT_TRUE(app.eval("main", "window.open('https://example.org/new-window'); return 1;"));
    ASSERT_TRUE(wait_until([&] { return app.opened().size() >= 2; }));
    // The pause catches a late third opening or a repeat.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.opened(), (std::vector<std::string>{"https://example.org/elsewhere",
                                                      "https://example.org/new-window"}));
    EXPECT_EQ(url_of(app), page);
    // window.open creates no window; the probe lists only "main".
    EXPECT_EQ(*app.probe(Json{{"op", "windows"}}), Json::array({"main"}));
}

TEST_F(MainRoadTest, AFramesOwnLoadOpensNothingAndOnlyFramesGetInlineDocuments) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }));
    const std::string page = url_of(app);

    // The page itself does not become an inline document.
    ASSERT_TRUE(
        app.eval("main", "setTimeout(() => { location.href = 'about:srcdoc'; }, 1100); return 1;"));
    // The wait covers the 1100 ms delay plus time for a navigation to happen.
    std::this_thread::sleep_for(1800ms);
    ASSERT_EQ(url_of(app), page);
    ASSERT_TRUE(loaded(app));

    // Frames of other sites: one added while the probe's call counts as the
    // user's gesture, one added later by the page alone, one inside an
    // inline frame; beside them an in-app frame and the inline one.
    auto frames = app.eval("main", R"JS(
        const add = (attributes) => {
            const frame = document.createElement('iframe');
            for (const [name, value] of Object.entries(attributes)) frame.setAttribute(name, value);
            document.body.appendChild(frame);
            return frame;
        };
        const loads = [];
        const loaded = (frame) => loads.push(new Promise(resolve => frame.addEventListener('load', resolve, {once: true})));
        add({id: 'widget', src: 'https://example.org/widget'});
        loaded(add({id: 'inline', srcdoc: '<p id=p>inline</p><iframe id=nested src="https://example.org/nested"></iframe>'}));
        loaded(add({id: 'own', src: location.origin + '/'}));
        await new Promise(resolve => setTimeout(resolve, 1100));
        add({id: 'later', src: 'https://example.org/later'});
        const pause = (ms) => new Promise(resolve => setTimeout(resolve, ms));
        await Promise.race([Promise.all(loads), pause(4000)]);
        await pause(1000);
        const shown = (id, doc = document) => {
            const frame = doc && doc.getElementById(id);
            const inner = frame && frame.contentDocument;
            return inner ? [inner.URL, inner.body ? inner.body.textContent : ''] : 'not readable';
        };
        const inline = document.getElementById('inline').contentDocument;
        const text = inline.getElementById('p');
        return {widget: shown('widget'), later: shown('later'), own: shown('own')[0],
                inline: text ? text.textContent : inline.URL, nested: shown('nested', inline)};
    )JS");
    ASSERT_TRUE(frames) << app.last_error();
    // Frames of other sites keep an empty about:blank, whether they were added during the gesture,
    // later, or inside the inline frame.
    EXPECT_EQ((*frames)["widget"], Json::array({"about:blank", ""})) << frames->dump();
    EXPECT_EQ((*frames)["later"], Json::array({"about:blank", ""})) << frames->dump();
    EXPECT_EQ((*frames)["nested"], Json::array({"about:blank", ""})) << frames->dump();
    // The in-app frame reaches the page's own address.
    EXPECT_EQ((*frames)["own"], page) << frames->dump();
    EXPECT_EQ((*frames)["inline"], "inline") << frames->dump();
    // No frame load may open anything outside.
    EXPECT_TRUE(app.opened().empty()) << ::testing::PrintToString(app.opened());
    EXPECT_EQ(url_of(app), page);
}

TEST_F(MainRoadTest, AClickedOutsideLinkOpensOnceFromThePageOrFromAFrame) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    ASSERT_TRUE(wait_until([&] { return on_service_page(app); }));
    // The page's address is kept to check at the end that the clicks did not navigate it.
    const std::string page = url_of(app);
    auto placed = app.eval("main", R"JS(
        const box = 'position: fixed; left: 10px; width: 200px; height: 60px; margin: 0; border: 0; z-index: 10;';
        const link = document.createElement('a');
        link.href = 'https://example.org/page-link';
        link.textContent = 'page';
        link.style.cssText = box + 'top: 10px; display: block; background: #ddd;';
        document.body.appendChild(link);
        // The frame's link names the same address as an embedded frame of
        // another site beside it, which itself stays empty.
        const embed = document.createElement('iframe');
        embed.src = 'https://example.org/video';
        document.body.appendChild(embed);
        const frame = document.createElement('iframe');
        frame.style.cssText = box + 'top: 100px;';
        frame.srcdoc = '<body style="margin: 0"><a href="https://example.org/video" style="display: block; height: 60px">frame</a>';
        const loaded = new Promise(resolve => frame.addEventListener('load', resolve, {once: true}));
        document.body.appendChild(frame);
        await loaded;
        return innerHeight;
    )JS");
    ASSERT_TRUE(placed) << app.last_error();
    const Json window = app.window("main");
    // The application menu's bar sits above the page.
    const int top = window.value("window_height", 0) - window.value("view_height", 0);
    const std::string id = desktop.mapped_window("^Brindlecove$");
    ASSERT_FALSE(id.empty());
    // y = 40 falls in the link, which spans 10–70, and y = 130 falls in the frame, which spans
    // 100–160. x = 100 lies inside the 10–210 span of both.
    for (int y : {40, 130}) {
        auto clicked = desktop.run({"xdotool", "mousemove", "--sync", "--window", id, "100",
                                    std::to_string(top + y), "click", "1"});
        ASSERT_TRUE(clicked && clicked->status.success());
        // The pause between clicks keeps the two clicks from being read as a double click.
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(wait_until([&] { return app.opened().size() >= 2; }, 10s))
        << ::testing::PrintToString(app.opened());
    // After two openings, the pause gives a duplicate time to show up.
    std::this_thread::sleep_for(500ms);
    // Each link opens exactly once. The embedded frame that names the same video address adds no
    // opening of its own.
    EXPECT_EQ(app.opened(), (std::vector<std::string>{"https://example.org/page-link",
                                                      "https://example.org/video"}));
    EXPECT_EQ(url_of(app), page);
}

TEST_F(MainRoadTest, KillingTheApplicationTakesTheServiceWithIt) {
    AppUnderTest app(desktop, with_env({{kFoundAll, "all"}}));
    ASSERT_TRUE(wait_until([&] { return !app.state()["child_pid"].is_null(); }));
    const pid_t service = app.state()["child_pid"].get<pid_t>();
    // The application itself is killed, so it cannot stop the service in order; the service must
    // still go within 10 s.
    ASSERT_EQ(kill(app.pid(), SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(service); }, 10s));
}

}  // namespace
}  // namespace bc::e2e
