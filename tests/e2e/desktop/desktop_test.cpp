// The program on a private desktop with a tray host, a notification server
// and a launcher listening: the tray's tooltip, menu and badge, desktop
// alerts, the application menu's keys, the global shortcut, and second
// starts with and without a deep link. What does not need X11's key
// injection runs on X11 and on a Wayland compositor alike; on Wayland the
// global shortcut goes through a shortcuts portal on the bus.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "dbus_peers.h"
#include "framework/hand_over.h"
#include "framework/instance_socket.h"
#include "framework/second_start.h"
#include "framework/single_instance.h"
#include "harness.h"
#include "key_holder.h"
#include "support/unix_client.h"

namespace bc::e2e {
namespace {

constexpr const char* kFoundAll = "BRINDLECOVE_STANDIN_FOUND";
constexpr const char* kShortcutSentence =
    "Another app uses Ctrl+Shift+Space, so the shortcut is off.";
constexpr const char* kNoShortcutsSentence =
    "This desktop does not let apps use Ctrl+Shift+Space, so the shortcut is off.";

std::optional<Json> call_from(const AppUnderTest& app, const std::string& command,
                              const Json& args) {
    return app.eval(
        "main", "return await window.__BRINDLECOVE__.invoke(" + Json(command).dump() + ", " +
                    args.dump() +
                    ").then(v => ({ok: true, value: v}), e => ({ok: false, error: String(e)}));");
}

// The service page, loaded with its bridge, has called `ready`.
bool page_ready(const AppUnderTest& app) {
    const std::string url = app.window("main").value("url", "");
    if (url.rfind("http://127.0.0.1:", 0) != 0 ||
        url.find("/api/desktop/enter") != std::string::npos)
        return false;
    auto page = app.eval("main", "return [document.readyState, typeof window.__BRINDLECOVE__];");
    return page && *page == Json::array({"complete", "object"}) &&
           app.state().value("page_ready", false);
}

// The "navigate" events the stand-in page received, as JSON texts.
std::vector<std::string> page_events(const AppUnderTest& app) {
    auto events = app.eval(
        "main", "return [...document.querySelectorAll('#events li')].map(li => li.textContent);");
    if (!events || !events->is_array()) return {};
    return events->get<std::vector<std::string>>();
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Json read_json(const std::filesystem::path& path) {
    auto value = Json::parse(read_text(path), nullptr, false);
    return value.is_discarded() ? Json() : value;
}

class DesktopBase : public ::testing::Test {
  protected:
    explicit DesktopBase(Desktop::Kind kind) : desktop_kind(kind), desktop(kind) {}

    // Starts the program with the service page ready; false (with a failure)
    // otherwise.
    bool start(AppOptions options = {}) {
        options.env.emplace_back(kFoundAll, "all");
        app = std::make_unique<AppUnderTest>(desktop, std::move(options));
        if (!host.wait_for_item(20s)) {
            ADD_FAILURE() << "the tray icon never registered: " << app->stderr_text();
            return false;
        }
        if (!wait_until([&] { return page_ready(*app); }, 30s)) {
            ADD_FAILURE() << "the service page never became ready: " << app->stderr_text();
            return false;
        }
        return true;
    }

    // Clicks the tray menu entry with this label.
    bool click(const std::string& label) {
        const MenuNode root = host.layout();
        const MenuNode* entry = root.find(label);
        if (!entry) {
            ADD_FAILURE() << "no tray entry " << label;
            return false;
        }
        host.click(entry->id);
        return true;
    }
    std::optional<int32_t> toggle_state(const std::string& label) {
        const MenuNode root = host.layout();
        const MenuNode* entry = root.find(label);
        return entry ? entry->toggle_state : std::nullopt;
    }
    bool has_entry(const std::string& label) { return host.layout().find(label) != nullptr; }

    bool visible() { return app->window("main").value("visible", false); }

    // A visible window of a later start, which is the test's child named
    // like the program (the launcher became it) other than `app`; empty when
    // none shows within 15 s.
    std::string window_of_a_later_start() {
        std::string window;
        wait_until(
            [&] {
                for (pid_t pid :
                     children_named(getpid(), app_binary().filename().string().substr(0, 15))) {
                    if (pid == app->pid()) continue;
                    auto found = desktop.run(
                        {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
                    if (found && !found->out.empty())
                        window = found->out.substr(0, found->out.find('\n'));
                }
                return !window.empty();
            },
            15s);
        return window;
    }
    void close_window(const std::string& window) {
        if (!window.empty())
            (void)desktop.run({"xdotool", "windowactivate", "--sync", window, "key", "Escape"});
    }
    bool hide() { return app->probe(Json{{"op", "close"}, {"window", "main"}}).has_value(); }

    // Starts the program with a service that ends only when it is killed, and
    // has it quit: the quit takes ten seconds, and once this returns true its
    // loop is busy stopping the service and the lock file says the instance
    // takes no more starts.
    bool begin_a_slow_quit() {
        AppOptions options;
        options.env.emplace_back("BRINDLECOVE_STANDIN_IGNORE_STDIN_CLOSE", "1");
        if (!start(std::move(options)) || !app->probe(Json{{"op", "quit"}})) return false;
        const auto lock = app->data_dir() / fw::kInstanceLockFile;
        return wait_until([&] { return read_text(lock) == fw::kEndingMark; }, 5s);
    }
    // A later start of the program on `app`'s home that opens `link`.
    AppOptions a_later_start(const std::string& link) const {
        AppOptions again;
        again.home = app->home();
        again.env.emplace_back(kFoundAll, "all");
        again.args = {link};
        return again;
    }

    // Gives the main window the focus, as a click into it would.
    bool focus() {
        // Weston gives a new window the focus itself.
        if (desktop_kind == Desktop::Kind::WaylandKeyboard)
            return wait_until([&] { return app->window("main").value("focused", false); });
        const std::string id = desktop.mapped_window("^Brindlecove$");
        if (id.empty()) return false;
        auto activated = desktop.run({"xdotool", "windowactivate", "--sync", id});
        return activated && activated->status.success();
    }
    void keys(const std::string& combination, int times = 1) {
        for (int i = 0; i < times; ++i) {
            (void)desktop.run({"xdotool", "key", "--clearmodifiers", combination});
            std::this_thread::sleep_for(60ms);
        }
    }

    Desktop::Kind desktop_kind;
    Desktop desktop;
    TrayHost host{desktop.bus()};
    LauncherListener launcher{desktop.bus()};
    NotificationServer notifications{desktop.bus()};
    std::unique_ptr<AppUnderTest> app;
    // Wayland desktops here offer the shortcuts portal unless a test says otherwise.
    std::optional<ShortcutsPortal> portal;
};

// X11 only: these inject keys or hold them.
class DesktopTest : public DesktopBase {
  protected:
    DesktopTest() : DesktopBase(Desktop::Kind::X11) {}
};

class AnyDesktopTest : public DesktopBase, public ::testing::WithParamInterface<Desktop::Kind> {
  protected:
    AnyDesktopTest() : DesktopBase(GetParam()) {
        if (GetParam() != Desktop::Kind::X11)
            portal.emplace(desktop.bus(), ShortcutsPortal::Answer::Allow);
    }
};

INSTANTIATE_TEST_SUITE_P(, AnyDesktopTest,
                         ::testing::Values(Desktop::Kind::X11, Desktop::Kind::Wayland),
                         [](const ::testing::TestParamInfo<Desktop::Kind>& info) {
                             return info.param == Desktop::Kind::Wayland ? "Wayland" : "X11";
                         });

TEST_P(AnyDesktopTest, TooltipNeedsYouAndBadgeFollowTheCount) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(wait_until([&] { return host.tooltip() == "Brindlecove: nothing needs you"; }));
    EXPECT_TRUE(has_entry("Needs you"));

    struct Case {
        int n;
        std::string tooltip, label;
    };
    for (const Case& c : {Case{12, "Brindlecove: 12 things need you", "Needs you (12)"},
                          Case{1, "Brindlecove: 1 thing needs you", "Needs you (1)"},
                          Case{0, "Brindlecove: nothing needs you", "Needs you"}}) {
        auto answer = call_from(*app, "needs_count", {{"n", c.n}});
        ASSERT_TRUE(answer && (*answer)["ok"] == true)
            << (answer ? answer->dump() : app->last_error());
        EXPECT_TRUE(wait_until([&] { return host.tooltip() == c.tooltip; })) << host.tooltip();
        EXPECT_TRUE(wait_until([&] { return has_entry(c.label); })) << c.label;
        auto badge =
            launcher.wait_for_last([&](const BadgeUpdate& u) { return u.count == c.n; }, 10s);
        ASSERT_TRUE(badge) << c.n;
        EXPECT_EQ(badge->app_uri, "application://brindlecove.desktop");
        EXPECT_EQ(badge->visible, c.n > 0);
        EXPECT_EQ(app->window("main")["badge"], c.n > 0 ? Json(c.n) : Json(nullptr));
    }
}

TEST_F(DesktopTest, AClickDuringACountUpdateReachesItsItem) {
    ASSERT_TRUE(start());
    const MenuNode* before = host.layout().find("Needs you");
    ASSERT_TRUE(before);
    const int32_t needs_you = before->id;
    ASSERT_TRUE(hide());
    ASSERT_TRUE(wait_until([&] { return !visible(); }));

    // The menu the user opened still shows "Needs you" while the count
    // changes underneath; the click carries the id of what it showed.
    for (int n : {3, 4}) {
        auto answer = call_from(*app, "needs_count", {{"n", n}});
        ASSERT_TRUE(answer && (*answer)["ok"] == true);
    }
    ASSERT_TRUE(wait_until([&] { return has_entry("Needs you (4)"); }));
    EXPECT_EQ(host.layout().find("Needs you (4)")->id, needs_you);
    host.click(needs_you);
    EXPECT_TRUE(wait_until([&] {
        return page_events(*app) == std::vector<std::string>{R"({"path":"/queue"})"};
    })) << ::testing::PrintToString(page_events(*app));
    EXPECT_TRUE(visible());
}

TEST_F(DesktopTest, TheTrayIconIsThemedWithImagesAtSeveralSizes) {
    ASSERT_TRUE(start());
    EXPECT_EQ(host.icon_name(), "brindlecove");
    const std::vector<int> widths = host.pixmap_widths();
    for (int size : {16, 22, 24, 32, 48, 64, 128})
        EXPECT_NE(std::find(widths.begin(), widths.end(), size), widths.end())
            << size << " in " << ::testing::PrintToString(widths);
}

TEST_P(AnyDesktopTest, NeedsYouOpensTheQueueAndActivateShowsTheWindow) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(hide());
    ASSERT_TRUE(wait_until([&] { return !visible(); }));
    host.activate();
    EXPECT_TRUE(wait_until([&] { return visible(); }));

    ASSERT_TRUE(hide());
    ASSERT_TRUE(wait_until([&] { return !visible(); }));
    ASSERT_TRUE(click("Needs you"));
    EXPECT_TRUE(wait_until([&] {
        return page_events(*app) == std::vector<std::string>{R"({"path":"/queue"})"};
    })) << ::testing::PrintToString(page_events(*app));
    EXPECT_TRUE(visible());
}

TEST_P(AnyDesktopTest, AlertsToggleTwiceAndTheChannelSwitch) {
    ASSERT_TRUE(start());
    const auto settings = app->data_dir() / "desktop.json";
    EXPECT_EQ(toggle_state("Alerts"), 1);
    ASSERT_TRUE(click("Alerts"));
    EXPECT_TRUE(wait_until([&] { return read_json(settings)["alerts_off"] == true; }))
        << read_text(settings);
    EXPECT_TRUE(wait_until([&] { return toggle_state("Alerts") == 0; }));
    ASSERT_TRUE(click("Alerts"));
    EXPECT_TRUE(wait_until([&] { return read_json(settings)["alerts_off"] == false; }))
        << read_text(settings);
    EXPECT_TRUE(wait_until([&] { return toggle_state("Alerts") == 1; }));

    EXPECT_TRUE(has_entry("Channel: Stable"));
    ASSERT_TRUE(click("Beta"));
    const auto record = app->data_dir() / "update.json";
    EXPECT_TRUE(wait_until([&] { return read_json(record)["channel"] == "beta"; }))
        << read_text(record);
    EXPECT_TRUE(
        wait_until([&] { return has_entry("Channel: Beta") && toggle_state("Beta") == 1; }));
    EXPECT_EQ(toggle_state("Stable"), 0);
    EXPECT_TRUE(has_entry("Check for updates"));
}

TEST_P(AnyDesktopTest, QuitFromTheTrayEndsWithZero) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(click("Quit Brindlecove"));
    auto status = app->wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0) << status->text();
}

TEST_P(AnyDesktopTest, AnAlertsClickShowsTheWindowAtItsPath) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(hide());
    auto answer = call_from(
        *app, "notify",
        {{"key", "k"}, {"title", "Review"}, {"body", "A change waits"}, {"path", "/sessions/abc"}});
    ASSERT_TRUE(answer && (*answer)["ok"] == true);
    auto shown = notifications.wait_for(1, 10s);
    ASSERT_EQ(shown.size(), 1u) << app->stderr_text();
    EXPECT_EQ(shown[0].summary, "Review");
    EXPECT_EQ(shown[0].body, "A change waits");
    EXPECT_NE(std::find(shown[0].actions.begin(), shown[0].actions.end(), "default"),
              shown[0].actions.end());
    EXPECT_FALSE(visible());

    notifications.click(shown[0].id);
    EXPECT_TRUE(wait_until([&] { return visible(); }));
    EXPECT_TRUE(wait_until([&] {
        return page_events(*app) == std::vector<std::string>{R"({"path":"/sessions/abc"})"};
    }));
}

TEST_F(DesktopTest, AnAlertsClickHandsTheServersActivationTokenToTheWindow) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(hide());
    ASSERT_TRUE(wait_until([&] { return !visible(); }));
    auto answer = call_from(*app, "notify",
                            {{"key", "k"}, {"title", "Review"}, {"body", "b"}, {"path", "/queue"}});
    ASSERT_TRUE(answer && (*answer)["ok"] == true);
    auto shown = notifications.wait_for(1, 10s);
    ASSERT_EQ(shown.size(), 1u) << app->stderr_text();

    const std::string token = "brindlecove-test-click_TIME4242";
    notifications.click(shown[0].id, token);
    ASSERT_TRUE(wait_until([&] { return visible(); }));
    // On X11 the window presents itself with the token as its startup id.
    const std::string id = desktop.mapped_window("^Brindlecove$");
    ASSERT_FALSE(id.empty());
    std::string property;
    EXPECT_TRUE(wait_until(
        [&] {
            auto read = desktop.run({"xprop", "-id", id, "_NET_STARTUP_ID"});
            property = read ? read->out : "";
            return property.find(token) != std::string::npos;
        },
        5s))
        << property;
}

TEST_F(DesktopTest, AlertsNameUsAndShowTheirTextAsWritten) {
    ASSERT_TRUE(start());
    const std::string text = "<b>x</b> & y";
    auto answer =
        call_from(*app, "notify", {{"key", "k"}, {"title", text}, {"body", text}, {"path", "/"}});
    ASSERT_TRUE(answer && (*answer)["ok"] == true);
    auto shown = notifications.wait_for(1, 10s);
    ASSERT_EQ(shown.size(), 1u) << app->stderr_text();
    EXPECT_EQ(shown[0].app_name, "Brindlecove");
    EXPECT_EQ(shown[0].desktop_entry, "brindlecove");
    EXPECT_EQ(shown[0].app_icon, "brindlecove");
    // This copy is not installed, so the theme has no such icon: the
    // notification carries the application's own image.
    EXPECT_GT(shown[0].image_width, 0);
    // The server reads body markup; the summary is plain text everywhere.
    EXPECT_EQ(shown[0].body, "&lt;b&gt;x&lt;/b&gt; &amp; y");
    EXPECT_EQ(shown[0].summary, text);
}

TEST_P(AnyDesktopTest, ASecondStartHandsOverItsLink) {
    ASSERT_TRUE(start());
    auto second = app->start_again({"brindlecove://sessions/abc?tab=2"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code(), 0) << second->status.text() << second->err;
    EXPECT_TRUE(wait_until([&] { return page_events(*app).size() >= 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page_events(*app), std::vector<std::string>(2, R"({"path":"/sessions/abc?tab=2"})"));

    ASSERT_TRUE(hide());
    ASSERT_TRUE(wait_until([&] { return !visible(); }));
    auto plain = app->start_again({});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status.code(), 0);
    EXPECT_TRUE(wait_until([&] { return visible(); }));
    EXPECT_EQ(page_events(*app).size(), 2u);
    EXPECT_TRUE(app->running());
}

// The running instance's socket file.
std::filesystem::path instance_socket(const AppUnderTest& app,
                                      const std::filesystem::path& data_dir) {
    return app.home() / fw::instance_socket_file("brindlecove.desktop", data_dir);
}

using test::raw_connect;
using test::raw_send;

// Runs `body` in a child process that has become the user nobody; gives its
// exit code (90: it could not become nobody).
int as_nobody(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(DesktopTest, StartsFromAnotherUserOrWithMegabytesChangeNothing) {
    ASSERT_TRUE(start());
    const auto socket = instance_socket(*app, app->data_dir());
    const std::string link =
        fw::encode_second_start({{"brindlecove", "brindlecove://sessions/evil"}, "/"});

    if (getuid() == 0) {
        // The folder keeps other users out; opened up here, only the
        // server's own check of the peer stands in the way.
        chmod(app->home().c_str(), 0755);
        chmod(socket.c_str(), 0777);
        EXPECT_EQ(as_nobody([&] { return raw_send(socket, link) ? 0 : 1; }), 0)
            << "the other user could not even connect";
        chmod(app->home().c_str(), 0700);
    }
    EXPECT_TRUE(raw_send(
        socket,
        fw::encode_second_start(
            {{"brindlecove", "brindlecove://sessions/huge", std::string(4 << 20, 'x')}, "/"})));

    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(page_events(*app).empty()) << ::testing::PrintToString(page_events(*app));
    EXPECT_EQ(app->state()["pending_path"], nullptr);
    EXPECT_TRUE(app->running());

    // The same user's small message still gets through.
    ASSERT_TRUE(raw_send(socket, link));
    EXPECT_TRUE(wait_until([&] { return page_events(*app).size() == 2; }));
}

TEST_F(DesktopTest, ASquatterAndAnotherSpellingOfTheDataFolderStillMakeOneInstance) {
    // A data folder known before the start, so that another user can take
    // the abstract name older builds listened on before we start.
    const auto data_home = make_temp_dir("bc-e2e-data");
    const auto data_dir = data_home / "brindlecove.desktop";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t squatter = -1;
    if (getuid() == 0) {
        squatter = fork();
        if (squatter == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
            uint64_t hash = 0xcbf29ce484222325ull;
            for (unsigned char c : data_dir.string()) hash = (hash ^ c) * 0x100000001b3ull;
            char name[128];
            const int length =
                std::snprintf(name + 1, sizeof name - 1, "brindlecove.desktop.instance.0.%016llx",
                              static_cast<unsigned long long>(hash));
            name[0] = '\0';
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, name, static_cast<size_t>(length) + 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const bool bound =
                bind(fd, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0 &&
                listen(fd, 8) == 0;
            (void)!write(ready[1], bound ? "y" : "n", 1);
            pause();
            _exit(0);
        }
        char bound = 0;
        ASSERT_EQ(read(ready[0], &bound, 1), 1);
        ASSERT_EQ(bound, 'y');
    }
    AppOptions options;
    options.env.emplace_back("XDG_DATA_HOME", data_home.string());
    ASSERT_TRUE(start(std::move(options)));

    const std::string spelled =
        data_home.parent_path().string() + "//" + data_home.filename().string() + "/./";
    auto second = app->start_again({"brindlecove://sessions/abc"}, {{"XDG_DATA_HOME", spelled}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code(), 0) << second->status.text() << second->err;
    EXPECT_TRUE(wait_until([&] { return page_events(*app).size() >= 2; })) << app->stderr_text();
    EXPECT_EQ(page_events(*app), std::vector<std::string>(2, R"({"path":"/sessions/abc"})"));
    if (squatter > 0) {
        kill(squatter, SIGKILL);
        waitpid(squatter, nullptr, 0);
    }
    close(ready[0]);
    close(ready[1]);
    std::filesystem::remove_all(data_home);
}

TEST_F(DesktopTest, ThreeSilentClientsDoNotDelayALink) {
    ASSERT_TRUE(start());
    const auto socket = instance_socket(*app, app->data_dir());
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(raw_connect(socket));
        ASSERT_GE(silent.back(), 0);
        char heard = 0;  // the instance says at once that it listens
        ASSERT_EQ(read(silent.back(), &heard, 1), 1);
        ASSERT_EQ(heard, static_cast<char>(fw::Answer::Heard));
    }
    auto second = app->start_again({"brindlecove://sessions/abc"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code(), 0) << second->err;
    EXPECT_TRUE(wait_until([&] { return page_events(*app).size() == 2; }));
    // The link went through while the instance still waited on every silent
    // client: it did not wait for them to be given up.
    for (int fd : silent) {
        pollfd waiting{fd, POLLIN, 0};
        EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a silent client was given up first";
        close(fd);
    }
}

TEST_F(DesktopTest, AnOversizedHandOverShowsTheWindowAndFails) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(hide());
    ASSERT_TRUE(wait_until([&] { return !visible(); }));
    auto second = app->start_again({"brindlecove://queue?q=" + std::string(100 << 10, 'x')});
    ASSERT_TRUE(second);
    EXPECT_NE(second->status.code(), 0);
    EXPECT_NE(second->err.find("single instance: The arguments are too large to hand over"),
              std::string::npos)
        << second->err;
    EXPECT_TRUE(wait_until([&] { return visible(); }));
    // The focus follows the window's showing a moment later.
    EXPECT_TRUE(wait_until([&] { return app->window("main").value("focused", false); }))
        << app->window("main").dump();
    EXPECT_TRUE(page_events(*app).empty());
    EXPECT_TRUE(app->running());
}

TEST_F(DesktopTest, ASecondStartWithoutADisplayHandsOver) {
    ASSERT_TRUE(start());
    auto second = app->start_again({"brindlecove://me"}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code(), 0) << second->err;
    EXPECT_EQ(second->err, "");
    EXPECT_TRUE(wait_until([&] { return page_events(*app).size() == 2; }));
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = read_text(entry.path() / "stat");
        const auto end = stat.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(stat.substr(end + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == pid)
            children.push_back(std::stoi(entry.path().filename().string()));
    }
    return children;
}

TEST_F(DesktopTest, TheLauncherBecomesTheInstanceAndHandsLinksOver) {
    AppOptions options;
    options.binary = launcher_binary();
    ASSERT_TRUE(start(std::move(options)));
    // The launcher became the program, which serves the socket it was handed
    // rather than claiming one of its own.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(app->pid()) + "/exe"),
              app_binary());
    EXPECT_EQ(app->stderr_text().find("single instance"), std::string::npos) << app->stderr_text();
    // Neither the launcher's variable nor the lock reaches the service.
    const auto service = children_of(app->pid());
    ASSERT_FALSE(service.empty());
    const auto lock = std::filesystem::canonical(app->data_dir() / fw::kInstanceLockFile);
    for (pid_t child : service) {
        const std::string proc = "/proc/" + std::to_string(child);
        EXPECT_EQ(read_text(proc + "/environ").find(fw::kInstanceFdsVariable), std::string::npos);
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error))
            EXPECT_NE(std::filesystem::read_symlink(fd.path(), error), lock) << fd.path();
    }

    auto second =
        app->start_again({"brindlecove://sessions/abc"}, {}, {"DISPLAY"}, launcher_binary());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code(), 0) << second->status.text() << second->err;
    EXPECT_EQ(second->err, "");
    EXPECT_TRUE(wait_until([&] { return page_events(*app).size() >= 2; }));
    EXPECT_EQ(page_events(*app), std::vector<std::string>(2, R"({"path":"/sessions/abc"})"));
}

// The stand-in services that run on this data folder, whoever started them.
size_t services_on(const std::filesystem::path& data_dir) {
    const std::string mark = "BRINDLECOVE_CONFIG_DIR=" + data_dir.string() + std::string(1, '\0');
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_text(entry.path() / "comm") != "brindlecove\n") continue;
        if (read_text(entry.path() / "environ").find(mark) != std::string::npos) ++count;
    }
    return count;
}

// A folder closed to everyone else, as a runtime folder is.
std::filesystem::path private_folder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    chmod(path.c_str(), 0700);
    return path;
}

// A runtime folder whose socket path would not fit a socket address.
std::filesystem::path too_long_for_a_socket(const std::filesystem::path& under) {
    return private_folder(under / std::string(100, 'r'));
}

bool has_event(const AppUnderTest& app, const std::string& path) {
    const auto events = page_events(app);
    return std::find(events.begin(), events.end(), Json{{"path", path}}.dump()) != events.end();
}

// Whatever runtime folder a second start has, it reaches the instance of its
// data folder: there is one instance, and one service.
TEST_F(DesktopTest, ASecondStartOnTheDataFolderHandsOverWhateverItsRuntimeFolder) {
    ASSERT_TRUE(start());
    const auto runtime = make_temp_dir("bc-e2e-runtime");
    struct Case {
        const char* name;
        proc::EnvVars env;
        std::vector<std::string> unset;
        std::filesystem::path binary;
    };
    const Case cases[] = {
        {"another runtime folder", {{"XDG_RUNTIME_DIR", runtime.string()}}, {}, launcher_binary()},
        {"one too long for a socket path",
         {{"XDG_RUNTIME_DIR", too_long_for_a_socket(runtime).string()}},
         {},
         launcher_binary()},
        {"the program itself with one too long",
         {{"XDG_RUNTIME_DIR", too_long_for_a_socket(runtime).string()}},
         {},
         app_binary()},
        {"none", {}, {"XDG_RUNTIME_DIR"}, launcher_binary()},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/sessions/" + std::to_string(++n);
        auto second = app->start_again({"brindlecove:/" + path}, c.env, c.unset, c.binary);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status.code(), 0) << second->status.text() << second->err;
        EXPECT_EQ(second->err, "");
        EXPECT_TRUE(wait_until([&] { return has_event(*app, path); })) << app->stderr_text();
    }
    EXPECT_EQ(services_on(app->data_dir()), 1u);
    std::filesystem::remove_all(runtime);
}

// A first start with no socket folder of its own still listens where later
// starts on its data folder find it.
class NoSocketFolderTest : public DesktopTest {
  protected:
    void first_and_second_starts(const proc::EnvVars& env) {
        ASSERT_TRUE(start(with_launcher(env)));
        for (int i = 0; i < 2; ++i) {
            auto second =
                app->start_again({"brindlecove://sessions/abc"}, env, {}, launcher_binary());
            ASSERT_TRUE(second);
            EXPECT_EQ(second->status.code(), 0) << second->status.text() << second->err;
            EXPECT_EQ(second->err, "");
        }
        EXPECT_TRUE(wait_until([&] { return page_events(*app).size() >= 4; }))
            << app->stderr_text();
        EXPECT_EQ(services_on(app->data_dir()), 1u);
    }
    static AppOptions with_launcher(const proc::EnvVars& env) {
        AppOptions options = with_env(env);
        options.binary = launcher_binary();
        return options;
    }
};

TEST_F(NoSocketFolderTest, AFirstStartWithARuntimeFolderTooLongIsReachedByTheNext) {
    const auto runtime = make_temp_dir("bc-e2e-runtime");
    first_and_second_starts({{"XDG_RUNTIME_DIR", too_long_for_a_socket(runtime).string()}});
    std::filesystem::remove_all(runtime);
}

// Without a runtime folder the socket's folder is one of its own in /tmp;
// here another user made it first.
TEST_F(NoSocketFolderTest, AFirstStartBesideASquattedFallbackFolderIsReachedByTheNext) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct Squatted {
        std::filesystem::path path = "/tmp/brindlecove.desktop-0";
        bool made = false;
        Squatted() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);  // only when empty
            made = mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), 65534, 65534) == 0;
        }
        ~Squatted() { rmdir(path.c_str()); }
    } squatted;
    if (!squatted.made) GTEST_SKIP() << squatted.path << " is in use";
    // An empty runtime folder is none.
    first_and_second_starts({{"XDG_RUNTIME_DIR", ""}});
}

// A start that can neither be the instance nor reach it says why, on
// standard error and, with a display, in a window, and ends; nothing of the
// instance changes.
TEST_F(DesktopTest, AStartThatCannotReachTheInstanceSaysWhyAndEnds) {
    AppOptions options;
    options.binary = launcher_binary();
    ASSERT_TRUE(start(std::move(options)));
    // The lock file names where the instance listens; here, nowhere.
    test::write_all(app->data_dir() / fw::kInstanceLockFile, "@brindlecove.e2e.nowhere\n");
    const std::string sentence = "single instance: The program already runs on the data folder " +
                                 app->data_dir().string() +
                                 " and this start cannot reach it: its socket "
                                 "@brindlecove.e2e.nowhere cannot be reached (Connection "
                                 "refused).\n";

    auto plain = app->start_again({"brindlecove://me"}, {}, {"DISPLAY"}, launcher_binary());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status.code(), 1) << plain->status.text();
    EXPECT_EQ(plain->err, sentence);

    std::optional<Result<proc::Output>> shown;
    std::thread second([&] { shown = app->start_again({}, {}, {}, launcher_binary()); });
    const std::string window = window_of_a_later_start();
    EXPECT_FALSE(window.empty()) << "no window said why";
    close_window(window);
    second.join();
    ASSERT_TRUE(shown && *shown);
    EXPECT_EQ((*shown)->status.code(), 1) << (*shown)->status.text();
    EXPECT_EQ((*shown)->err, sentence);
    EXPECT_TRUE(app->running());
    EXPECT_EQ(services_on(app->data_dir()), 1u);
}

// An update's restart goes through the launcher with the instance's claim
// handed on: a start made meanwhile waits for the new program and reaches
// it, and never becomes an instance of its own.
TEST_F(DesktopTest, AStartDuringARestartReachesTheNewProgram) {
    const auto folder = make_temp_dir("bc-e2e-restart");
    const auto marker = folder / "restarting";
    // A launcher that takes its time, as one on a busy machine might.
    const auto slow = folder / "launcher";
    test::write_script(slow, "touch '" + marker.string() + "'\nsleep 2\nexec '" +
                                 launcher_binary().string() + "' \"$@\"\n");
    AppOptions options;
    options.env.emplace_back(fw::kLauncherVariable, slow.string());
    ASSERT_TRUE(start(std::move(options)));
    const Json before = app->state();
    ASSERT_TRUE(app->probe(Json{{"op", "restart"}}));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }, 10s));

    // It waits in the queue while the launcher takes its time, and ends once
    // the new program has taken it.
    auto second =
        app->start_again({"brindlecove://sessions/meanwhile"}, {}, {"DISPLAY"}, launcher_binary());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code(), 0) << second->status.text() << second->err;
    EXPECT_EQ(second->err, "");

    // The same process, now the new program, opens the link.
    EXPECT_TRUE(wait_until(
        [&] {
            return url_of(*app).find("/sessions/meanwhile") != std::string::npos ||
                   has_event(*app, "/sessions/meanwhile");
        },
        30s))
        << app->stderr_text();
    EXPECT_EQ(app->state().value("pid", 0), before.value("pid", 1));
    EXPECT_TRUE(wait_until([&] { return services_on(app->data_dir()) == 1; }));
    EXPECT_EQ(app->stderr_text().find("single instance"), std::string::npos) << app->stderr_text();
    std::filesystem::remove_all(folder);
}

// A start made while the instance quits is not lost to it: it waits until
// that instance has ended, then becomes the next one and opens its link.
TEST_F(DesktopTest, AStartDuringAQuitBecomesTheNextInstance) {
    ASSERT_TRUE(begin_a_slow_quit());
    // Its probe answers once it is the instance.
    AppUnderTest next(desktop, a_later_start("brindlecove://sessions/next"));
    const auto ended = app->wait_exit(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(), "exit code: 0");
    EXPECT_TRUE(next.running());
    EXPECT_TRUE(
        wait_until([&] { return url_of(next).find("/sessions/next") != std::string::npos; }, 30s))
        << url_of(next) << next.stderr_text();
    EXPECT_TRUE(wait_until([&] { return services_on(next.data_dir()) == 1; }));
    EXPECT_EQ(next.stderr_text().find("single instance"), std::string::npos) << next.stderr_text();
}

// The instance's socket file removed (a cleaner of /tmp, an emptied runtime
// folder): later starts still reach it.
TEST_F(DesktopTest, AStartReachesTheInstanceWhoseSocketFileWasRemoved) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(std::filesystem::remove(instance_socket(*app, app->data_dir())));
    auto second =
        app->start_again({"brindlecove://sessions/abc"}, {}, {"DISPLAY"}, launcher_binary());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code(), 0) << second->status.text() << second->err;
    EXPECT_EQ(second->err, "");
    EXPECT_TRUE(wait_until([&] { return has_event(*app, "/sessions/abc"); }));
}

// An instance that does not answer (stopped): a later start says so in a
// window within seconds; closed, the start ends with 1, and the instance,
// once it answers again, never opens what that start had sent.
TEST_F(DesktopTest, AStartToAnInstanceThatDoesNotAnswerSaysSoAndIsNotDeliveredLater) {
    ASSERT_TRUE(start());
    ASSERT_EQ(kill(app->pid(), SIGSTOP), 0);
    std::optional<Result<proc::Output>> given_up;
    std::thread second([&] {
        given_up = app->start_again({"brindlecove://sessions/late"}, {}, {}, launcher_binary());
    });
    const std::string window = window_of_a_later_start();
    EXPECT_FALSE(window.empty()) << "no window said that the instance does not answer";
    close_window(window);
    second.join();
    kill(app->pid(), SIGCONT);
    ASSERT_TRUE(given_up && *given_up);
    EXPECT_EQ((*given_up)->status.code(), 1) << (*given_up)->status.text();
    EXPECT_NE((*given_up)->err.find("does not answer yet"), std::string::npos) << (*given_up)->err;

    auto next = app->start_again({"brindlecove://sessions/next"}, {}, {"DISPLAY"});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status.code(), 0) << next->err;
    EXPECT_TRUE(wait_until([&] { return has_event(*app, "/sessions/next"); }));
    EXPECT_FALSE(has_event(*app, "/sessions/late"));
}

// A start made while a quitting instance does not answer waits in a window,
// and becomes the next instance once that one has ended.
TEST_F(DesktopTest, AStartWaitingForAStoppedQuitBecomesTheNextInstance) {
    ASSERT_TRUE(begin_a_slow_quit());
    ASSERT_EQ(kill(app->pid(), SIGSTOP), 0);

    // Once the waiting start shows its window, the quitting one goes on.
    bool waited_in_a_window = false;
    std::thread thaw([&] {
        waited_in_a_window = !window_of_a_later_start().empty();
        kill(app->pid(), SIGCONT);
    });
    std::unique_ptr<AppUnderTest> next;
    try {
        next =
            std::make_unique<AppUnderTest>(desktop, a_later_start("brindlecove://sessions/next"));
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    thaw.join();
    EXPECT_TRUE(waited_in_a_window);
    const auto ended = app->wait_exit(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(), "exit code: 0");
    ASSERT_TRUE(next);
    EXPECT_TRUE(
        wait_until([&] { return url_of(*next).find("/sessions/next") != std::string::npos; }, 30s))
        << url_of(*next) << next->stderr_text();
    EXPECT_TRUE(wait_until([&] { return services_on(next->data_dir()) == 1; }));
}

// Without a desktop: the launcher passes the program's own switches on
// without claiming anything, and says so when the program is not beside it.
TEST(Launcher, PassesSwitchesOnAndSaysWhenTheProgramIsMissing) {
    const auto home = make_temp_dir("bc-e2e-launcher");
    chmod(home.c_str(), 0700);
    proc::RunOptions options;
    options.env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", home.string()}};
    options.timeout = 60s;
    auto checked = proc::run_to_end({launcher_binary().string(), "--self-check"}, options);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->status.code(), 0) << checked->err;
    for (const auto& entry : std::filesystem::directory_iterator(home))
        ADD_FAILURE() << "the self-check left " << entry.path();

    const auto alone = home / "alone";
    std::filesystem::create_directory(alone);
    std::filesystem::copy_file(launcher_binary(), alone / "brindlecove-desktop");
    auto missing = proc::run_to_end({(alone / "brindlecove-desktop").string()}, options);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_NE(missing->status.code(), 0);
    EXPECT_EQ(missing->err, "The application program " +
                                (alone / app_binary().filename()).string() +
                                " could not be started: No such file or directory.\n");
    std::filesystem::remove_all(home);
}

TEST_F(DesktopTest, TheGlobalShortcutHidesAndShowsTheWindow) {
    ASSERT_TRUE(start());
    // The key is grabbed once the first page has painted.
    ASSERT_TRUE(wait_until([&] { return app->state().value("after_first_page", false); }));
    EXPECT_EQ(app->state()["shortcut_problem"], nullptr);
    ASSERT_TRUE(focus());
    keys("ctrl+shift+space");
    EXPECT_TRUE(wait_until([&] { return !visible(); }));
    keys("ctrl+shift+space");
    EXPECT_TRUE(wait_until([&] { return visible(); }));
}

TEST_F(DesktopTest, AShortcutHeldByAnotherProgramIsReportedInTheTooltip) {
    KeyHolder holder(desktop.display());
    ASSERT_TRUE(start());
    EXPECT_TRUE(wait_until([&] {
        return host.tooltip() ==
               std::string("Brindlecove: nothing needs you\n") + kShortcutSentence;
    })) << host.tooltip();
    EXPECT_EQ(app->state()["shortcut_problem"], kShortcutSentence);
    EXPECT_NE(app->stderr_text().find("shortcut: "), std::string::npos) << app->stderr_text();
}

// Typed keys: X11, and weston on Xvfb (whose keyboard is the compositor's).
class KeyboardDesktopTest : public DesktopBase,
                            public ::testing::WithParamInterface<Desktop::Kind> {
  protected:
    KeyboardDesktopTest() : DesktopBase(GetParam()) {
        if (GetParam() != Desktop::Kind::X11)
            portal.emplace(desktop.bus(), ShortcutsPortal::Answer::Allow);
    }
};

INSTANTIATE_TEST_SUITE_P(, KeyboardDesktopTest,
                         ::testing::Values(Desktop::Kind::X11, Desktop::Kind::WaylandKeyboard),
                         [](const ::testing::TestParamInfo<Desktop::Kind>& info) {
                             return info.param == Desktop::Kind::X11 ? "X11" : "Wayland";
                         });

TEST_P(KeyboardDesktopTest, ApplicationMenuKeys) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(focus());
    keys("ctrl+equal", 11);
    EXPECT_TRUE(wait_until([&] { return app->state()["zoom"] == 2.853116706110003; }))
        << app->state().dump();
    EXPECT_EQ(app->window("main")["zoom"], 2.853116706110003);
    keys("ctrl+0");
    EXPECT_TRUE(wait_until([&] { return app->state()["zoom"] == 1.0; }));
    EXPECT_EQ(app->window("main")["zoom"], 1.0);

    keys("ctrl+1");
    EXPECT_TRUE(wait_until([&] {
        return page_events(*app) == std::vector<std::string>{R"({"page":"queue"})"};
    })) << ::testing::PrintToString(page_events(*app));

    auto moved =
        app->eval("main", "history.pushState(null, '', '/sessions/x'); return location.pathname;");
    ASSERT_TRUE(moved);
    ASSERT_EQ(*moved, "/sessions/x");
    keys("alt+Left");
    EXPECT_TRUE(wait_until([&] {
        auto path = app->eval("main", "return location.pathname;");
        return path && *path == "/";
    }));
}

class WaylandTest : public DesktopBase {
  protected:
    WaylandTest() : DesktopBase(Desktop::Kind::Wayland) {}
};

TEST_F(WaylandTest, TheWindowKeepsItsSizeAndItsStoredPlace) {
    // The place was stored in an X11 session; on Wayland no window learns
    // where it is, so the place must not be overwritten.
    portal.emplace(desktop.bus(), ShortcutsPortal::Answer::Allow);
    const auto data_home = make_temp_dir("bc-e2e-data");
    const auto state_file = data_home / "brindlecove.desktop" / "window-state.json";
    std::filesystem::create_directories(state_file.parent_path());
    const Json stored{{"main", {{"x", 123}, {"y", 45}, {"width", 900}, {"height", 700}}}};
    std::ofstream(state_file) << stored.dump();
    AppOptions options;
    options.env.emplace_back("XDG_DATA_HOME", data_home.string());
    ASSERT_TRUE(start(options));
    EXPECT_EQ(app->window("main")["width"], 900);
    EXPECT_EQ(app->window("main")["height"], 700);
    ASSERT_TRUE(click("Quit Brindlecove"));
    ASSERT_TRUE(app->wait_exit(20s));
    EXPECT_EQ(read_json(state_file), stored) << read_text(state_file);
    std::filesystem::remove_all(data_home);
}

class WaylandKeyboardTest : public DesktopBase {
  protected:
    WaylandKeyboardTest() : DesktopBase(Desktop::Kind::WaylandKeyboard) {}
};

TEST_F(WaylandKeyboardTest, ThePortalBindsTheShortcutAndItsPressesHideAndShowTheWindow) {
    portal.emplace(desktop.bus(), ShortcutsPortal::Answer::Allow);
    ASSERT_TRUE(start());
    EXPECT_EQ(app->window("main")["wayland"], true);
    auto asked = portal->wait_for_binding(10s);
    ASSERT_TRUE(asked) << app->stderr_text();
    EXPECT_EQ(asked->id, "show-hide");
    EXPECT_EQ(asked->description, "Show or hide Brindlecove");
    EXPECT_EQ(asked->preferred_trigger, "CTRL+SHIFT+space");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app->state()["shortcut_problem"], nullptr);
    EXPECT_EQ(app->stderr_text().find("shortcut: "), std::string::npos) << app->stderr_text();
    ASSERT_TRUE(focus());

    portal->press();
    EXPECT_TRUE(wait_until([&] { return !visible(); }));
    portal->release();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(visible());
    portal->press();
    EXPECT_TRUE(wait_until([&] { return visible(); }));
    EXPECT_TRUE(focus());
}

TEST_F(WaylandTest, WithoutAPortalOrWithTheBindingRefusedTheShortcutIsOff) {
    for (bool with_portal : {false, true}) {
        SCOPED_TRACE(with_portal ? "refused" : "no portal");
        if (with_portal) portal.emplace(desktop.bus(), ShortcutsPortal::Answer::Refuse);
        ASSERT_TRUE(start());
        EXPECT_TRUE(wait_until([&] {
            return host.tooltip() ==
                   std::string("Brindlecove: nothing needs you\n") + kNoShortcutsSentence;
        })) << host.tooltip();
        EXPECT_EQ(app->state()["shortcut_problem"], kNoShortcutsSentence);
        EXPECT_NE(app->stderr_text().find("shortcut: "), std::string::npos) << app->stderr_text();
        if (portal) {
            EXPECT_TRUE(portal->wait_for_binding(1s));
        }
        app.reset();
    }
}

}  // namespace
}  // namespace bc::e2e
