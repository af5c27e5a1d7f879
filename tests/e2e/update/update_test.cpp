// An update from end to end: the real program, copied into a folder of its
// own as an installed copy, finds a newer release signed at test time on a
// loopback release server, downloads it, and
//  - swaps its folder for the release's and starts again from it, when the
//    release's program passes its self-check and reports its start;
//  - refuses it before the swap when its program fails the self-check;
//  - swaps back and starts the old program when the new one ends before its
//    start-up is complete, and the old program says so.
// The releases' programs are small scripts that answer the self-check and
// report their start the way the real program does.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "flow_fixture.h"
#include "harness.h"
#include "update_pages.h"

namespace bc::e2e {
namespace {

namespace flow = update::testing;
namespace fs = std::filesystem;

// What the program does first: answer the self-check with `self_check` (an
// exit code), else go on with `start`.
std::string release_program(int self_check, const std::string& start) {
    return "#!/bin/sh\nif [ -n \"$BRINDLECOVE_SELF_CHECK\" ]; then exit " +
           std::to_string(self_check) + "; fi\n" + start;
}

// The way a started program tells the watcher that its start-up is complete.
const std::string kReportStart =
    "for signal in \"$(dirname \"$0\")\"/../.Brindlecove-*-updater-*/update-started; do\n"
    "  [ -p \"$signal\" ] && printf 1 > \"$signal\"\n"
    "done\n";

// An installed copy of the program (with the service program and its page)
// and a release server offering 0.1.7 with `program` in its archive.
class UpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = make_temp_dir("bc-e2e-installed");
        m_installed = m_root / "app";
    }

    void install_copy_and_publish(const std::string& program) {
        fs::copy(app_binary().parent_path(), m_installed,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::rename(m_installed / "brindlecove-desktop-e2e", m_installed / "brindlecove-desktop");
        m_program_before = read_text(m_installed / "brindlecove-desktop");

        const auto archive = flow::installer_archive("0.1.7", true, program);
        const std::string archive_text(archive.begin(), archive.end());
        m_server.put_installer("/brindlecove-0.1.7.tar.gz", archive);
        m_server.put_list(
            "stable", flow::channel_list("0.1.7", 3, m_server.address("/brindlecove-0.1.7.tar.gz"),
                                         flow::ReleaseKey::get().sign(archive_text))
                          .dump());
    }

    AppOptions options() const { return update_options(m_server, m_installed); }

    // The user asks for a check, takes the offer, and once it is downloaded
    // and verified, restarts to update. (The restart's answer may never come:
    // the program stops its service, installs and starts anew.)
    void take_the_update(AppUnderTest& app) {
        ASSERT_TRUE(app.probe(Json{{"op", "start_check"}}));
        ASSERT_TRUE(wait_until(
            [&] {
                return app.window("update").value("exists", false) &&
                       document_loaded(app, "update");
            },
            30s))
            << app.stderr_text();
        ASSERT_TRUE(wait_until([&] { return click(app, "update_now"); }, 20s)) << update_text(app);
        ASSERT_TRUE(wait_until(
            [&] {
                auto found = app.eval(
                    "update",
                    "return !!document.querySelector('button[data-call=update_restart]');");
                return found && *found == true;
            },
            30s))
            << update_text(app);
        (void)click(app, "update_restart");
    }

    // What lies beside the installed folder, but the folder of its update record.
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_root)) {
            const std::string name = entry.path().filename().string();
            if (name != "app" && name != "ran.txt" && name != ".app.update") names.push_back(name);
        }
        return names;
    }

    void TearDown() override {
        std::error_code ignored;
        if (!m_root.empty()) fs::remove_all(m_root, ignored);
    }

    flow::ReleaseServer m_server;
    fs::path m_root;
    fs::path m_installed;
    std::string m_program_before;
};

TEST_F(UpdateTest, ANewerSignedReleaseIsInstalledAndTheProgramStartsAgainFromIt) {
    const auto ran = m_root / "ran.txt";
    install_copy_and_publish(
        release_program(0, "echo \"started from $0\" > '" + ran.string() + "'\n" + kReportStart));

    Desktop desktop;
    AppUnderTest app(desktop, options());
    take_the_update(app);

    // The program that runs now is the release's, from the swapped-in folder.
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->text(), "exit code: 0");
    EXPECT_EQ(read_text(ran),
              "started from " + (m_installed / "brindlecove-desktop").string() + "\n");
    EXPECT_EQ(read_text(m_installed / "release.txt"), "0.1.7");
    EXPECT_FALSE(
        fs::exists(m_installed / "brindlecove"));  // the old service went with the old folder
    // Its start was reported: nothing swaps the old folder back.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(read_text(m_installed / "release.txt"), "0.1.7") << app.stderr_text();
}

TEST_F(UpdateTest, AReleaseWhoseProgramCannotStartIsRefusedBeforeTheSwap) {
    install_copy_and_publish(release_program(1, ""));

    Desktop desktop;
    AppUnderTest app(desktop, options());
    ASSERT_TRUE(wait_until([&] { return app.state().value("has_child", false); }, 30s))
        << app.stderr_text();
    const auto first_service = app.state().value("child_pid", Json());
    take_the_update(app);

    ASSERT_TRUE(wait_until(
        [&] { return update_text(app).find("could not be installed") != std::string::npos; }, 30s))
        << update_text(app) << app.stderr_text();
    EXPECT_NE(update_text(app).find(
                  "It could not be installed (the new version's program could not start)."),
              std::string::npos)
        << update_text(app);
    EXPECT_TRUE(app.running());
    // The installed folder as it was, nothing beside it, and the service back.
    EXPECT_EQ(read_text(m_installed / "brindlecove-desktop"), m_program_before);
    EXPECT_FALSE(fs::exists(m_installed / "release.txt"));
    EXPECT_TRUE(fs::exists(m_installed / "brindlecove"));
    EXPECT_EQ(beside(), std::vector<std::string>{});
    EXPECT_TRUE(wait_until(
        [&] {
            const Json state = app.state();
            return !state.value("quitting", true) && state.value("has_child", false) &&
                   state.value("child_pid", Json()) != first_service;
        },
        30s))
        << app.state().dump();
    EXPECT_NE(app.stderr_text().find("(its self-check) ended with exit code 1"), std::string::npos)
        << app.stderr_text();
}

TEST_F(UpdateTest, AReleaseThatFailsToStartIsSwappedBackAndTheOldProgramSaysSo) {
    install_copy_and_publish(release_program(0, "exit 3\n"));

    Desktop desktop;
    AppUnderTest app(desktop, options());
    const Json before = app.state();
    take_the_update(app);

    // The release's program ends at once; the watcher puts the old folder back
    // and starts the old program, which answers on the same probe.
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->text(), "exit code: 3");
    ASSERT_TRUE(wait_until(
        [&] {
            const Json state = app.state();
            return state.is_object() && state.value("pid", 0) != before.value("pid", 0);
        },
        30s))
        << app.stderr_text();
    const int restarted = app.state().value("pid", 0);
    ASSERT_TRUE(wait_until(
        [&] {
            return app.window("update").value("exists", false) && document_loaded(app, "update");
        },
        30s))
        << app.stderr_text();
    EXPECT_TRUE(wait_until(
        [&] {
            return update_text(app).find(
                       "Brindlecove 0.1.7 could not start, so Brindlecove stayed on ") !=
                   std::string::npos;
        },
        20s))
        << update_text(app);

    EXPECT_EQ(read_text(m_installed / "brindlecove-desktop"), m_program_before);
    EXPECT_FALSE(fs::exists(m_installed / "release.txt"));
    EXPECT_TRUE(fs::exists(m_installed / "brindlecove"));
    EXPECT_TRUE(wait_until([&] { return beside().empty(); }, 10s));

    // The restarted program is not the harness's child.
    if (restarted > 0) ::kill(restarted, SIGKILL);
}

// The switch an install runs on a staged program: no display, no window, the
// context built, exit code 0.
TEST(SelfCheckTest, TheProgramChecksItselfWithoutADisplay) {
    proc::RunOptions options;
    options.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    options.timeout = std::chrono::milliseconds(30000);
    const auto run = proc::run_to_end({app_binary().string(), "--self-check"}, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.text(), "exit code: 0") << run->err;
    EXPECT_EQ(run->out, "");

    // The watcher's switch with arguments that are not a watcher's: refused.
    const auto guard = proc::run_to_end({app_binary().string(), "--update-guard", "x"}, options);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(guard->status.text(), "exit code: 2") << guard->err;
}

}  // namespace
}  // namespace bc::e2e
