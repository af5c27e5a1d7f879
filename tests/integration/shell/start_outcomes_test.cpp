// Starts of service programs the tests write themselves as shell scripts:
// which line of the output is the port line, which port the service is given,
// and starts that fail before the service is ready.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "fakes/shell_app.h"
#include "shell/runtime_log.h"
#include "shell/service_page.h"
#include "shell/supervisor.h"
#include "support/fd.h"
#include "support/loopback_port.h"
#include "support/loopback_socket.h"
#include "support/test_files.h"
#include "tray/tray_state.h"
#include "update/updates.h"

namespace bc::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ShellApp;
using testing::ShellAppOptions;
using testing::wait_until;

// A service written as a script; the shell adds "--sidecar" after it.
RuntimeCommand script_service(const std::string& script) {
    RuntimeCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", script, "service"};
    return command;
}

// Reports its port only after these lines, then waits for its standard
// input to close, as a service does.
constexpr const char* kKeepRunning = "exec cat >/dev/null";

ShellAppOptions with_service(RuntimeCommand command) {
    return ShellAppOptions().only_state_and_main_window().with_service(std::move(command));
}

// The first start of the service, on a thread of its own as the start gate
// runs it.
void start_in_background(ShellApp& shell) {
    fw::App* app = &shell.app();
    shell.app().spawn_blocking([app] { start_runtime(*app, StartKind::First); });
}

std::optional<uint16_t> state_port(ShellApp& shell) {
    auto state = shell.state();
    std::lock_guard lock(state->mutex);
    return state->port;
}

TEST(PortLineTest, TheFirstObjectWithAnUnsignedPortBelow65536IsTakenAndEveryLineLogged) {
    const std::vector<std::string> lines = {
        "starting up",
        R"([{"port": 4001}])",
        R"({"port": 70000})",
        R"({"port": "4002"})",
        R"({"port": -4003})",
        R"({"port": 4004.0})",
        R"({"other": 4005})",
        R"({"port": 4008)",
        "",
        "   ",
        R"(   {"port": 4006}   )",
        R"({"port": 4007})",
        "after",
    };
    std::string script = "printf '%s\\n'";
    for (const auto& line : lines) script += " '" + line + "'";
    ShellApp shell(with_service(script_service(script + "; " + kKeepRunning)));
    ASSERT_TRUE(shell.start());
    start_in_background(shell);

    // The port is stored before the window is led to the entry address.
    ASSERT_TRUE(wait_until([&] {
        return shell.main_url().rfind("http://127.0.0.1:4006/api/desktop/enter?token=", 0) == 0;
    })) << shell.main_url();
    EXPECT_EQ(state_port(shell), 4006);
    // Every line as it came, the second port line too.
    ASSERT_TRUE(wait_until([&] { return shell.log_lines().size() >= lines.size(); }));
    EXPECT_EQ(shell.log_lines(), lines);
}

TEST(PortLineTest, ACarriageReturnBeforeTheLineFeedIsNotPartOfTheLine) {
    ShellApp shell(with_service(
        script_service(std::string(R"(printf '{"port": 4010}\r\nnext\r\n'; )") + kKeepRunning)));
    ASSERT_TRUE(shell.start());
    start_in_background(shell);
    ASSERT_TRUE(wait_until([&] { return shell.log_lines().size() >= 2; }));
    EXPECT_EQ(state_port(shell), 4010);
    EXPECT_EQ(shell.log_lines(), (std::vector<std::string>{R"({"port": 4010})", "next"}));
}

// A loopback listener that holds its port for as long as it lives.
class Listener {
  public:
    Listener()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          m_port(static_cast<uint16_t>(test::bind_loopback(m_fd))) {}
    ~Listener() { ::close(m_fd); }
    uint16_t port() const { return m_port; }

  private:
    int m_fd;
    uint16_t m_port;
};

// What the start makes of the stored port: the free port the case is made
// from, or the port a listener holds.
enum class Expect { UsesTheFreePort, AvoidsTheFreePort, AvoidsTheTakenPort };

struct StoredPortCase {
    const char* name;
    std::function<std::string(uint16_t free, uint16_t taken)> stored;
    Expect expect;
};

std::string text(uint32_t port) {
    return std::to_string(port);
}

TEST(StoredPortTest, AFreeStoredPortIsUsedAnyOtherIsReplacedAndTheUsedOneStored) {
    // Each wrong value is made from a free port, so reading it loosely
    // (truncating, wrapping, parsing a text) would find a port that works.
    const StoredPortCase cases[] = {
        {"free", [](uint16_t free, uint16_t) { return text(free); }, Expect::UsesTheFreePort},
        {"taken", [](uint16_t, uint16_t taken) { return text(taken); }, Expect::AvoidsTheTakenPort},
        {"above 65535", [](uint16_t free, uint16_t) { return text(free + 65536u); },
         Expect::AvoidsTheFreePort},
        {"negative", [](uint16_t free, uint16_t) { return "-" + text(free); },
         Expect::AvoidsTheFreePort},
        {"a fraction", [](uint16_t free, uint16_t) { return text(free) + ".5"; },
         Expect::AvoidsTheFreePort},
        {"a text", [](uint16_t free, uint16_t) { return "\"" + text(free) + "\""; },
         Expect::AvoidsTheFreePort},
    };
    const Listener taken;
    ASSERT_NE(taken.port(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto free = proc::free_port();
        ASSERT_TRUE(free) << free.error();
        const std::string stored = c.stored(*free, taken.port());
        ShellApp shell(with_service(script_service(
            std::string(R"(printf '{"port": %s}\n' "$BRINDLECOVE_PORT"; )") + kKeepRunning)));
        std::ofstream(shell.data_dir() / "desktop.json") << R"({"port": )" << stored << "}";
        ASSERT_TRUE(shell.start());
        start_in_background(shell);

        // The service reports the port it was given.
        ASSERT_TRUE(wait_until([&] { return state_port(shell).has_value(); }));
        const uint16_t given = *state_port(shell);
        EXPECT_NE(given, 0);
        EXPECT_NE(given, taken.port());
        switch (c.expect) {
            case Expect::UsesTheFreePort:
                EXPECT_EQ(given, *free);
                break;
            case Expect::AvoidsTheFreePort:
                EXPECT_NE(given, *free);
                break;
            case Expect::AvoidsTheTakenPort:
                break;
        }
        const auto settings =
            fw::Json::parse(std::ifstream(shell.data_dir() / "desktop.json"), nullptr, false);
        EXPECT_EQ(settings["port"], fw::Json(given)) << settings.dump();
    }
}

struct FailedStartCase {
    const char* name;
    std::function<void(const fs::path& data_dir)> prepare;
    RuntimeCommand service;
    // The reason, given the data folder.
    std::function<std::string(const fs::path& data_dir)> why;
    bool logged;  // whether the logs folder exists for the supervisor's lines
    // The stopped page: a service that ran and stopped, or one whose process
    // could not be made, whose page says why in its own sentence.
    const char* kind;
    std::function<std::string(const std::string& why, const fs::path& data_dir)> page_why;
};

std::string same_why(const std::string& why, const fs::path&) {
    return why;
}

TEST(FailedStartTest, EachFailureGoesThroughTheRestartPolicyToTheStoppedPage) {
    const FailedStartCase cases[] = {
        {"exits before it is ready",
         {},
         script_service("echo going; exit 3"),
         [](const fs::path&) {
             return std::string("it exited (exit code: 3) before it was ready");
         },
         true,
         "stopped",
         same_why},
        {"cannot be started",
         {},
         RuntimeCommand{"/nonexistent/brindlecove", {}, {}, {}, false},
         [](const fs::path&) { return "/nonexistent/brindlecove: " + proc::os_error_text(ENOENT); },
         true,
         "did-not-start",
         [](const std::string& why, const fs::path&) {
             return "It could not be started (" + why + ").";
         }},
        {"no logs folder",
         [](const fs::path& data_dir) { std::ofstream(data_dir / "logs") << "a file"; },
         script_service(std::string(R"(echo '{"port": 4020}'; )") + kKeepRunning),
         [](const fs::path& data_dir) {
             std::error_code ec;
             fs::create_directories(logs_dir(data_dir), ec);
             return ec.message();
         },
         false, "did-not-start",
         [](const std::string& why, const fs::path& data_dir) {
             return "Its logs folder " + logs_dir(data_dir).string() + " could not be made (" +
                    why + ").";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellApp shell(with_service(c.service));
        if (c.prepare) c.prepare(shell.data_dir());
        const std::string why = c.why(shell.data_dir());
        ASSERT_FALSE(why.empty());
        ASSERT_TRUE(shell.start());
        start_in_background(shell);

        // Restarts after 0, 2, 5 and 10 seconds of the clock; the fifth
        // failure within a minute shows the stopped page.
        std::optional<fw::Json> page;
        ASSERT_TRUE(wait_until(
            [&] {
                if ((page = testing::page_data(shell.main_url(), "stopped.html"))) return true;
                if (shell.clock().wait_for_sleepers(1, 50ms)) shell.clock().advance(1s);
                return false;
            },
            60s))
            << shell.main_url();
        EXPECT_EQ((*page)["kind"], c.kind);
        EXPECT_EQ((*page)["why"], c.page_why(why, shell.data_dir()));
        EXPECT_EQ(state_port(shell), std::nullopt);
        if (!c.logged) continue;
        std::vector<std::string> expected;
        for (const char* delay : {"0", "2", "5", "10"})
            expected.push_back("desktop: Brindlecove stopped: " + why + "; starting it again in " +
                               delay + "s");
        EXPECT_EQ(shell.supervisor_lines(), expected);
    }
}

TEST(SetupTest, OnlyTheJsonValueTrueInTheSettingsSwitchesAlertsOff) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"alerts_off": true})", true},    {R"({"alerts_off": false})", false},
        {R"({"alerts_off": "true"})", false}, {R"({"alerts_off": 1})", false},
        {R"({"alerts_off": null})", false},   {"{}", false},
        {"not a settings file", false},
    };
    for (const auto& [settings, off] : cases) {
        SCOPED_TRACE(settings);
        ShellApp shell;
        std::ofstream(shell.data_dir() / "desktop.json") << settings;
        ASSERT_TRUE(shell.start());
        auto state = tray::tray_state(shell.app());
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->alerts_off, off);
    }
}

// A power loss during a save leaves its temporary file; the next instance removes what every
// kept file's saves left, and nothing else.
TEST(SetupTest, WhatInterruptedSavesLeftInTheDataFolderIsRemoved) {
    ShellApp shell;
    const std::vector<std::string> left = {
        ".update.json.tmp-0a1b2c3d4e5f", ".desktop.json.tmp-abcdefghijkl",
        ".window-state.json.tmp-zz0123456789", ".update.json.unreadable.tmp-aaaaaaaaaaaa"};
    const std::vector<std::string> kept = {"desktop.json", "notes.tmp-0a1b2c3d4e5f", ".tmp-0a1b2c"};
    for (const auto& name : left) std::ofstream(shell.data_dir() / name) << "{\"half";
    for (const auto& name : kept) std::ofstream(shell.data_dir() / name) << "{}";
    ASSERT_TRUE(shell.start());
    for (const auto& name : left) EXPECT_FALSE(fs::exists(shell.data_dir() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(shell.data_dir() / name)) << name;
}

// Every reading is a minute after the last, so failed starts never add up to
// the policy's five within a minute. Each sleep notes how deep in the stack
// it was called; after `limit` sleeps the shell quits.
class MinuteApartClock final : public fw::Clock {
  public:
    MinuteApartClock(std::function<void()> at_limit, int limit)
        : m_at_limit(std::move(at_limit)), m_limit(limit) {}
    fw::Instant now() const override {
        return fw::Instant{} + std::chrono::minutes(2) * (++m_readings);
    }
    int64_t system_ms() const override { return 0; }
    void sleep_for(fw::Duration) override {
        m_frames.push_back(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
        if (static_cast<int>(m_frames.size()) == m_limit) m_at_limit();
    }
    // Where each sleep's frame was, in order (one thread sleeps here).
    const std::vector<std::uintptr_t>& frames() const { return m_frames; }

  private:
    std::function<void()> m_at_limit;
    int m_limit;
    mutable std::atomic<int> m_readings = 0;
    std::vector<std::uintptr_t> m_frames;
};

TEST(FailedStartTest, EndlessRestartsRunInALoopThatKeepsTheStackFromGrowing) {
    constexpr int kStarts = 50;
    const test::TempDir folder("restart-loop");
    const fs::path data_dir = folder.path();
    std::shared_ptr<fw::HeadlessApp> app;
    auto quit = [&app] {
        auto state = app_state(*app);
        std::lock_guard lock(state->mutex);
        state->quitting = true;
    };
    auto clock = std::make_shared<MinuteApartClock>(quit, kStarts);
    fw::Builder builder;
    builder.setup = [data_dir](fw::App& a) -> Result<> {
        a.manage(std::make_shared<update::Updates>());
        a.manage(std::make_shared<State>(
            data_dir, RuntimeCommand{"/nonexistent/brindlecove", {}, {}, {}, false}));
        return {};
    };
    fw::HeadlessOptions options;
    options.data_dir = data_dir;
    options.clock = clock;
    app = std::make_shared<fw::HeadlessApp>(
        std::make_shared<const ctx::AppContext>(testing::generated_context()), std::move(builder),
        options);
    testing::keep_until_exit(app);
    ASSERT_TRUE(app->start());

    // Every start fails and is followed by the next, until the shell quits.
    start_runtime(*app, StartKind::Restart);
    const auto& frames = clock->frames();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kStarts));
    EXPECT_EQ(frames.front(), frames.back()) << "each restart ran deeper in the stack";
    EXPECT_EQ(std::count(frames.begin(), frames.end(), frames.front()), kStarts);
}

}  // namespace
}  // namespace bc::shell
