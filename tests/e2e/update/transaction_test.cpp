// An update outlives every process that takes part in it. The real program, installed in a
// folder of its own with its launcher, takes signed releases made of the real program with a
// fault wrapped around its application program, and is killed, stopped and started again at
// chosen moments. What stands in the end is decided by the update transaction, whose record is
// kept beside the installed folder:
//  - a version gone back to that cannot start is tried once, not again and again;
//  - a release that crashes after it reported its start is undone at the next start;
//  - a release whose service never comes up goes back from the stopped page;
//  - so is one that hangs while the watcher of its start was killed;
//  - a stop the user sent before the start report is no failure of the release, also when it
//    reaches the launcher of a first start or a restart during its exec (the signal waits);
//  - a release whose launcher fails its usual start is refused before the swap.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "fakes/test_archive.h"
#include "flow_fixture.h"
#include "harness.h"
#include "update_pages.h"

namespace bc::e2e {
namespace {

namespace flow = update::testing;
namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

// The program's folder as the package installs it: the launcher users start, named
// brindlecove-desktop, and the application program it starts beside it.
void lay_out_installed(const fs::path& folder) {
    fs::copy(app_binary().parent_path(), folder,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(folder / "brindlecove-desktop-app");
    fs::rename(folder / launcher_binary().filename(), folder / "brindlecove-desktop");
}

// A script in place of `name` that runs the real file (kept as "{name}.real") its own way.
// `shell` runs it: bash keeps blocked the signals its starter held blocked, dash does not.
void wrap(const fs::path& folder, const std::string& name, const std::string& body,
          const std::string& shell = "/bin/sh") {
    fs::rename(folder / name, folder / (name + ".real"));
    write_text(folder / name,
               "#!" + shell + "\nreal=\"$(dirname \"$0\")/" + name + ".real\"\n" + body,
               fs::perms(0755));
}

// Every file, folder and link of `folder` as archive entries.
std::vector<test::Entry> entries_of(const fs::path& folder) {
    std::vector<test::Entry> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink())
            entries.push_back(test::symlink(name, fs::read_symlink(entry.path()).string()));
        else if (entry.is_directory())
            entries.push_back(test::folder(name));
        else
            entries.push_back(
                test::file(name, read_text(entry.path()),
                           static_cast<unsigned>(entry.status().permissions()) & 0777));
    }
    return entries;
}

bool says(const AppUnderTest& app, const std::string& sentence) {
    return app.window("update").value("exists", false) &&
           update_text(app).find(sentence) != std::string::npos;
}

// The program of `pid`, "" once it has ended.
std::string program_of(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Processes whose command line holds `text`.
std::vector<pid_t> processes_with(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = read_text(entry.path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

const std::string kRunning = "0.1.6";

// The running program's version and process, as its probe tells them; empty while none answers.
std::string version_of(const AppUnderTest& app) {
    const Json state = app.state();
    return state.is_object() ? state.value("version", "") : "";
}
int pid_of(const AppUnderTest& app) {
    const Json state = app.state();
    return state.is_object() ? state.value("pid", 0) : 0;
}

class UpdateTransactionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = make_temp_dir("bc-e2e-transaction");
        m_installed = m_root / "app";
        lay_out_installed(m_installed);
        m_home = make_temp_dir("bc-e2e-transaction-home");
    }
    void TearDown() override {
        end_programs();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
        fs::remove_all(m_home, ignored);
    }

    // A release of the real program at `version`, its application program wrapped in `fault`
    // (a shell script body; $real is the real program) except for the install's check,
    // published on the stable channel;
    // `change` may change the list.
    void publish(const std::string& version, const std::string& fault,
                 const std::function<void(nlohmann::ordered_json&)>& change = {},
                 const std::string& shell = "/bin/sh") {
        publish_changed(
            version,
            [&](const fs::path& release) {
                // The fault shows only at a start, not in the check an install makes.
                if (!fault.empty())
                    wrap(release, app_binary().filename().string(),
                         "[ -n \"$BRINDLECOVE_SELF_CHECK\" ] && exec \"$real\" \"$@\"\n" + fault,
                         shell);
            },
            change);
    }

    // A release of the real program at `version` whose folder `change_files` changes first,
    // published on the stable channel; `change` may change the list.
    void publish_changed(const std::string& version,
                         const std::function<void(const fs::path&)>& change_files,
                         const std::function<void(nlohmann::ordered_json&)>& change = {}) {
        const fs::path release = m_root / ("release-" + version);
        lay_out_installed(release);
        write_text(release / "e2e-version", version);
        change_files(release);
        const auto archive = test::make_archive(entries_of(release));
        fs::remove_all(release);
        m_installer = "/brindlecove-" + version + ".tar.gz";
        m_server.put_installer(m_installer, archive);
        auto list = flow::channel_list(
            version, ++m_sequence, m_server.address(m_installer),
            flow::ReleaseKey::get().sign(std::string(archive.begin(), archive.end())));
        if (change) change(list);
        m_server.put_list("stable", list.dump());
    }

    AppOptions options() const {
        AppOptions options = update_options(m_server, m_installed);
        options.home = m_home;
        return options;
    }

    // The user asks for a check, takes the offer and restarts to update.
    void take_the_update(AppUnderTest& app) {
        ASSERT_TRUE(app.probe(Json{{"op", "start_check"}}));
        ASSERT_TRUE(wait_until([&] { return click(app, "update_now"); }, 40s))
            << update_text(app) << app.stderr_text();
        ASSERT_TRUE(wait_until([&] { return click(app, "update_restart"); }, 40s))
            << update_text(app);
    }

    // The same, until the program runs `version`.
    void take_the_update_to(AppUnderTest& app, const std::string& version) {
        take_the_update(app);
        ASSERT_TRUE(wait_until([&] { return version_of(app) == version; }, 60s))
            << app.stderr_text();
    }

    // The version the installed folder holds now.
    std::string installed_version() const {
        return fs::exists(m_installed / "e2e-version") ? read_text(m_installed / "e2e-version")
                                                       : kRunning;
    }
    // What the update record of the installed copy says.
    nlohmann::json install_record() const {
        const auto text = read_text(m_root / ".app.update/update-install.json");
        return nlohmann::json::parse(text, nullptr, false);
    }
    // What lies beside the installed folder (the folder of its update record aside).
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_root)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".Brindlecove-")) names.push_back(name);
        }
        return names;
    }

    // The process a program runs in now on the home (started again by a watcher or a
    // launcher, it need not be the harness's child).
    int running_pid(const AppUnderTest& app) { return pid_of(app); }

    // Ends every process whose program is in the test's folders: a program started by a
    // watcher holds the harness's standard error open, so it must go before the harness.
    void end_programs() const {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
            if (!error && exe.starts_with(m_root.string())) ::kill(std::stoi(name), SIGKILL);
        }
    }
    // Ends them when a test's scope closes, before the harness that started them.
    auto ending_programs() const {
        auto end = [this](const void*) { end_programs(); };
        return std::unique_ptr<const void, decltype(end)>(this, end);
    }

    // The next start of the program from the desktop entry puts the previous version back and
    // says why.
    void expect_the_next_start_runs_the_previous_version(Desktop& desktop,
                                                         const std::string& failed) {
        AppUnderTest next(desktop, options());
        const auto ending = ending_programs();
        ASSERT_TRUE(wait_until([&] { return version_of(next) == kRunning; }, 60s))
            << next.stderr_text();
        running_pid(next);
        EXPECT_TRUE(wait_until(
            [&] {
                return says(next, "Brindlecove " + failed +
                                      " could not start, so Brindlecove stayed on " + kRunning);
            },
            30s))
            << update_text(next);
        EXPECT_EQ(installed_version(), kRunning);
        EXPECT_TRUE(wait_until([&] { return beside().empty(); }, 10s));
        EXPECT_EQ(install_record()["failed"].value(failed, ""), "it could not start");
    }

    // After a stop on request that ended `stopped`: nothing starts again by itself, the new
    // version stays, and the next start runs it, not the previous one.
    void expect_the_new_version_to_stay(Desktop& desktop, AppUnderTest& stopped) {
        {
            const auto ending = ending_programs();
            std::this_thread::sleep_for(5s);
            EXPECT_EQ(running_pid(stopped), 0) << "a program started again after the stop";
            EXPECT_EQ(installed_version(), "0.1.7") << stopped.stderr_text();
        }
        AppUnderTest next(desktop, options());
        const auto ending = ending_programs();
        EXPECT_TRUE(wait_until([&] { return version_of(next) == "0.1.7"; }, 60s))
            << next.stderr_text();
        EXPECT_EQ(installed_version(), "0.1.7");
        EXPECT_FALSE(install_record()["failed"].contains("0.1.7"));
    }

    flow::ReleaseServer m_server;
    fs::path m_root;
    fs::path m_installed;
    fs::path m_home;
    std::string m_installer;
    std::uint64_t m_sequence = 2;
};

// The running version is pulled and the list goes back to one whose program passes its check
// but crashes at every start: it is tried once, and neither the scheduled check nor a later one
// installs it again; the window keeps saying why.
TEST_F(UpdateTransactionTest, AVersionGoneBackToThatCannotStartIsTriedOnce) {
    publish("0.1.5", "exit 3\n", [](nlohmann::ordered_json& list) {
        list["brindlecove"]["pulled"] = {
            {{"version", kRunning}, {"why", "It loses drafts."}, {"noGoingBack", false}}};
    });
    Desktop desktop;
    AppUnderTest app(desktop, options());
    const auto ending = ending_programs();
    ASSERT_TRUE(wait_until(
        [&] {
            const Json state = app.state();
            return state.is_object() && state.value("has_child", false);
        },
        60s))
        << app.stderr_text();
    ASSERT_TRUE(app.probe(Json{{"op", "start_check"}}));

    // The go-back installs 0.1.5, which ends at once; its watcher puts 0.1.6 back.
    ASSERT_TRUE(app.wait_exit(90s)) << app.stderr_text();
    ASSERT_TRUE(wait_until([&] { return running_pid(app) > 0; }, 60s)) << app.stderr_text();
    const int restarted = running_pid(app);
    EXPECT_TRUE(wait_until(
        [&] { return says(app, "Brindlecove 0.1.5 could not start, so Brindlecove stayed on"); },
        30s))
        << update_text(app);

    // The first scheduled check (20 seconds after the start) and one the program is asked for
    // reach the same verdict: nothing is downloaded again.
    std::this_thread::sleep_for(25s);
    ASSERT_TRUE(app.probe(Json{{"op", "start_check"}}));
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(m_server.requests(m_installer), 1);
    EXPECT_EQ(pid_of(app), restarted);
    EXPECT_EQ(installed_version(), kRunning);
    EXPECT_TRUE(says(app, "Brindlecove 0.1.5 could not start")) << update_text(app);
    EXPECT_EQ(install_record()["failed"].value("0.1.5", ""), "it could not start");
}

// A release that reports its start and crashes a few seconds later: the previous folder is
// still kept, and the next start puts it back.
TEST_F(UpdateTransactionTest, ACrashAfterTheStartReportIsUndoneAtTheNextStart) {
    publish("0.1.7", "\"$real\" \"$@\" &\nchild=$!\nsleep 12\nkill -SEGV $child\nwait $child\n");
    Desktop desktop;
    {
        AppUnderTest app(desktop, options());
        const auto ending = ending_programs();
        take_the_update_to(app, "0.1.7");
        auto ended = app.wait_exit(60s);
        ASSERT_TRUE(ended) << app.stderr_text();
        EXPECT_EQ(installed_version(), "0.1.7");
        EXPECT_EQ(beside().size(), 1u) << "the previous folder is kept";
    }
    expect_the_next_start_runs_the_previous_version(desktop, "0.1.7");
}

// A release that hangs at its start while the watcher of that start was killed: the next start
// finishes what the watcher could not.
TEST_F(UpdateTransactionTest, AHangingReleaseWhoseWatcherWasKilledIsUndoneAtTheNextStart) {
    publish("0.1.7", "exec sleep 3600\n");
    Desktop desktop;
    {
        AppUnderTest app(desktop, options());
        const auto ending = ending_programs();
        take_the_update(app);
        ASSERT_TRUE(wait_until(
            [&] { return program_of(app.pid()).find("sleep") != std::string::npos; }, 60s))
            << app.stderr_text();
        const auto watchers = processes_with("--update-guard");
        ASSERT_FALSE(watchers.empty());
        for (pid_t watcher : watchers) ::kill(watcher, SIGKILL);
        ::kill(app.pid(), SIGKILL);
        ASSERT_TRUE(app.wait_exit(20s));
        EXPECT_EQ(installed_version(), "0.1.7");
    }
    expect_the_next_start_runs_the_previous_version(desktop, "0.1.7");
}

// A stop sent the moment the new program starts is no failure of the release: nothing starts
// again by itself, and the next start runs the new version.
TEST_F(UpdateTransactionTest, AStopBeforeTheStartReportLeavesTheNewVersionForTheNextStart) {
    publish("0.1.7", "");
    Desktop desktop;
    {
        AppUnderTest app(desktop, options());
        const auto ending = ending_programs();
        take_the_update(app);
        // The new folder is in place and the process runs from it: it is past the exec.
        ASSERT_TRUE(wait_until(
            [&] {
                const fs::path now = program_of(app.pid());
                return now.parent_path() == m_installed && installed_version() == "0.1.7";
            },
            60s))
            << app.stderr_text();
        ::kill(app.pid(), SIGTERM);
        ASSERT_TRUE(app.wait_exit(30s)) << app.stderr_text();
        expect_the_new_version_to_stay(desktop, app);
    }
}

// The body of a wrapper that, once (while `delay` exists) and not in an install's self-check,
// sends itself a stop before it runs the real file: the stop comes exactly while the wrapper
// holds the signals it was started with.
std::string stop_itself_once(const fs::path& delay) {
    return "if [ -z \"$BRINDLECOVE_SELF_CHECK\" ] && [ -e '" + delay.string() +
           "' ]; then rm -f '" + delay.string() + "'; kill -TERM $$; fi\nexec \"$real\" \"$@\"\n";
}

// A stop that reaches the launcher of a first start of the unproven version (a logout while it
// starts) waits for the program, which stops the way it was asked: no failure of the release.
// The application program of the release is started through a wrapper that sends the stop.
TEST_F(UpdateTransactionTest, AStopThatReachesTheLauncherOfAFirstStartIsNoFailure) {
    const fs::path delay = m_root / "delay";
    publish("0.1.7", stop_itself_once(delay), {}, "/bin/bash");
    Desktop desktop;
    {
        AppUnderTest app(desktop, options());
        const auto ending = ending_programs();
        take_the_update_to(app, "0.1.7");
        // Stopped on request: the next start is a first start of the unproven version.
        ::kill(running_pid(app), SIGTERM);
        ASSERT_TRUE(wait_until([&] { return running_pid(app) == 0; }, 30s));
    }
    {
        write_text(delay, "");
        AppOptions quiet = options();
        quiet.probe = false;
        AppUnderTest start(desktop, quiet);
        const auto ending = ending_programs();
        ASSERT_TRUE(start.wait_exit(60s)) << start.stderr_text();
        EXPECT_FALSE(fs::exists(delay));
        EXPECT_EQ(install_record()["pending"].value("last", ""), "stopped") << start.stderr_text();
    }
    AppUnderTest next(desktop, options());
    const auto ending = ending_programs();
    EXPECT_TRUE(wait_until([&] { return version_of(next) == "0.1.7"; }, 60s)) << next.stderr_text();
    EXPECT_EQ(installed_version(), "0.1.7");
    EXPECT_EQ(beside().size(), 1u) << "the previous folder is kept";
}

// A stop that reaches the restart into the new version during its exec (before the new
// launcher runs its first line) waits for the new program: the watcher sees a start stopped on
// request, puts nothing back and starts nothing. The new launcher is started through a wrapper
// that sends the stop.
TEST_F(UpdateTransactionTest, AStopThatReachesARestartDuringItsExecIsNoFailure) {
    const fs::path delay = m_root / "delay";
    publish_changed("0.1.7", [&](const fs::path& release) {
        wrap(release, "brindlecove-desktop", stop_itself_once(delay), "/bin/bash");
    });
    Desktop desktop;
    {
        AppUnderTest app(desktop, options());
        const auto ending = ending_programs();
        write_text(delay, "");
        take_the_update(app);
        ASSERT_TRUE(app.wait_exit(90s)) << app.stderr_text();
        EXPECT_FALSE(fs::exists(delay));
        // The watcher has seen the end within the wait, and started nothing.
        expect_the_new_version_to_stay(desktop, app);
    }
}

// A release whose program and launcher are fine but whose service exits at once never loads its
// service page: it is not proven by its minute of life; the stopped page sends it back, and the
// previous version says why.
TEST_F(UpdateTransactionTest, AReleaseWhoseServiceNeverComesUpGoesBackFromTheStoppedPage) {
    publish_changed("0.1.7", [&](const fs::path& release) {
        wrap(release, "brindlecove", "[ \"$1\" = check ] && exec \"$real\" \"$@\"\nexit 1\n");
    });
    Desktop desktop;
    AppUnderTest app(desktop, options());
    const auto ending = ending_programs();
    take_the_update_to(app, "0.1.7");
    // The service's restarts give up, the stopped page shows, and the program starts again.
    ASSERT_TRUE(wait_until([&] { return version_of(app) == kRunning; }, 120s)) << app.stderr_text();
    EXPECT_TRUE(wait_until(
        [&] {
            return says(app,
                        "Brindlecove 0.1.7 could not start, so Brindlecove stayed on " + kRunning);
        },
        30s))
        << update_text(app);
    EXPECT_EQ(installed_version(), kRunning);
    EXPECT_TRUE(beside().empty());
    EXPECT_EQ(install_record()["failed"].value("0.1.7", ""), "it could not start");
}

// A release whose launcher fails every usual start but passes the program's switch on is
// refused before the swap: the check starts the launcher the usual way.
TEST_F(UpdateTransactionTest, AReleaseWhoseLauncherCannotStartIsRefusedBeforeTheSwap) {
    publish_changed("0.1.7", [&](const fs::path& release) {
        wrap(release, "brindlecove-desktop",
             "[ \"$1\" = --self-check ] && exec \"$real\" \"$@\"\nexit 1\n");
    });
    Desktop desktop;
    AppUnderTest app(desktop, options());
    const auto ending = ending_programs();
    take_the_update(app);
    EXPECT_TRUE(wait_until(
        [&] {
            return says(app,
                        "It could not be installed (the new version's program could not start).");
        },
        90s))
        << update_text(app) << app.stderr_text();
    EXPECT_TRUE(app.running());
    EXPECT_EQ(installed_version(), kRunning);
    EXPECT_TRUE(beside().empty());
}

}  // namespace
}  // namespace bc::e2e
