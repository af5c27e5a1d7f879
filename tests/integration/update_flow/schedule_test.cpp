// Update start-up and the check schedule on the application clock: the first
// check after 20 seconds, checks on changes of "channel" and "checkAsked",
// every six hours, the went-back notice and the clean-up of the temporary
// folder, and the shell's set-up starting all this only with a release key.
#include "update/schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <thread>

#include "framework/start_proof.h"
#include "framework/update_transaction.h"
#include "integration/update_flow/flow_fixture.h"
#include "update/app_updater.h"

namespace bc::update {
namespace {

using test::wait_until;
using testing::channel_list;
using testing::FlowApp;
using testing::FlowOptions;
using testing::ReleaseKey;
using testing::ReleaseServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScheduleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string channel : {"stable", "beta"}) {
            server.put_list(channel, channel_list("0.1.6", 1, server.address("/none"),
                                                  ReleaseKey::get().sign("none"), channel)
                                         .dump());
        }
        ASSERT_TRUE(flow.start());
    }

    // Checks started so far on a channel, once every one of them has ended:
    // a check runs on the blocking pool, and the schedule hands it there
    // before it goes back to its sleep.
    int checks(const std::string& channel = "stable") {
        EXPECT_TRUE(flow.app().wait_until_idle());
        return server.requests("/app-" + channel + ".json");
    }

    // One pass of the schedule: five seconds, then back in its sleep.
    void tick() {
        const auto sleeps = flow.clock().sleeps();
        flow.clock().advance(5s);
        ASSERT_TRUE(flow.clock().wait_for_sleeps(sleeps + 1));
    }

    void change(const std::function<void(UpdateFile&)>& edit) {
        ASSERT_TRUE(change_update_file(flow.data_dir(), edit));
    }

    ReleaseServer server;
    FlowApp flow{FlowOptions::served_by(server.base())};
};

TEST_F(ScheduleTest, ChecksAfterTwentySecondsOnEveryChangeAndEverySixHours) {
    change([](UpdateFile& file) { file.check_asked = 3; });
    update_startup(flow.app());
    EXPECT_EQ(flow.updates()->seen.get(), (Seen{"stable", 3}));
    ASSERT_TRUE(flow.clock().wait_for_sleeps(1));

    flow.clock().advance(19s);
    EXPECT_EQ(checks(), 0) << "checked before 20 seconds";
    const auto sleeps = flow.clock().sleeps();
    flow.clock().advance(1s);
    ASSERT_TRUE(flow.clock().wait_for_sleeps(sleeps + 1));
    EXPECT_EQ(checks(), 1);

    struct Step {
        const char* name;
        std::function<void(UpdateFile&)> edit;
        int stable_checks;
        int beta_checks;
    };
    const Step steps[] = {
        {"nothing changed", [](UpdateFile&) {}, 1, 0},
        {"checkAsked raised", [](UpdateFile& file) { file.check_asked = 4; }, 2, 0},
        {"checkAsked written again", [](UpdateFile& file) { file.check_asked = 4; }, 2, 0},
        {"checkAsked removed", [](UpdateFile& file) { file.check_asked.reset(); }, 3, 0},
        {"channel in other letter case", [](UpdateFile& file) { file.channel = "Beta"; }, 3, 0},
        {"channel beta", [](UpdateFile& file) { file.channel = "beta"; }, 3, 1},
        {"nothing changed on beta", [](UpdateFile&) {}, 3, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        change(step.edit);
        ASSERT_NO_FATAL_FAILURE(tick());
        EXPECT_EQ(checks("stable"), step.stable_checks);
        EXPECT_EQ(checks("beta"), step.beta_checks);
    }

    // Six hours after the last scheduled check (one pass ago), within one
    // pass: one pass short of the period nothing happens.
    const auto before = flow.clock().sleeps();
    flow.clock().advance(kCheckPeriod - 15s);
    ASSERT_TRUE(flow.clock().wait_for_sleeps(before + 1));
    EXPECT_EQ(checks("beta"), 1) << "checked before six hours had passed";
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(checks("beta"), 1) << "checked before six hours had passed";
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(checks("beta"), 2);
    EXPECT_EQ(flow.updates()->seen.get(), (Seen{"beta", std::nullopt}));
    EXPECT_FALSE(flow.update_window()) << "a background check with nothing new showed the window";
}

// Six hours of the user's time: a computer asleep for the night checks at
// the first pass after it wakes.
TEST_F(ScheduleTest, TimeAsleepCountsTowardsTheSixHours) {
    update_startup(flow.app());
    ASSERT_TRUE(flow.clock().wait_for_sleeps(1));
    const auto sleeps = flow.clock().sleeps();
    flow.clock().advance(kFirstCheckDelay);
    ASSERT_TRUE(flow.clock().wait_for_sleeps(sleeps + 1));
    EXPECT_EQ(checks(), 1);

    // Asleep for all but two passes of the period.
    flow.clock().suspend(kCheckPeriod - 2 * kScheduleTick);
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(checks(), 1) << "checked before six hours had passed";
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(checks(), 2);

    // Eight hours asleep: one check on waking, not one for each period slept.
    flow.clock().suspend(std::chrono::hours(8));
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(checks(), 3);
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_EQ(checks(), 3);
}

TEST_F(ScheduleTest, TheWentBackNoticeShowsOnTheVersionGoneBackToAndOnlyThere) {
    struct Case {
        const char* to;
        bool notice;
    };
    for (const Case c : {Case{"0.1.6", true}, Case{"0.1.5", false}}) {
        SCOPED_TRACE(c.to);
        FlowApp other(FlowOptions::served_by(server.base()));
        ASSERT_TRUE(other.start());
        const GoBack back{"0.1.7", c.to, "It loses drafts."};
        ASSERT_TRUE(
            change_update_file(other.data_dir(), [&](UpdateFile& file) { file.went_back = back; }));

        update_startup(other.app());
        if (c.notice) {
            EXPECT_EQ(other.updates()->status.get(),
                      UpdateStatus(status::WentBack{"0.1.7", "0.1.6", "It loses drafts."}));
            ASSERT_TRUE(other.update_window());
            EXPECT_FALSE(other.update_window()->focused);
            EXPECT_EQ(other.file().went_back, back) << "the notice was dropped before dismissal";
        } else {
            EXPECT_EQ(other.state_name(), "idle");
            EXPECT_FALSE(other.update_window());
            EXPECT_FALSE(other.file().went_back);
        }
    }
}

TEST_F(ScheduleTest, StartUpRemovesWhatTheUpdaterLeftInTheTemporaryFolder) {
    const fs::path temp = flow.scratch() / "tmp";
    fs::create_directories(temp);
    const std::vector<std::string> removed = {"Brindlecove-0.1.7-updater-a1b2",
                                              "Brindlecove-updater-x"};
    const std::vector<std::string> kept = {"brindlecove-0.1.7-updater-a1b2",
                                           "Other-Brindlecove-0.1.7-updater-1",
                                           "Brindlecove-0.1.7-download", "Brindlecove"};
    fs::create_directories(temp / removed[0] / "inner");
    std::ofstream(temp / removed[0] / "inner" / "installer.tar.gz") << "x";
    std::ofstream(temp / removed[1]) << "x";
    for (const auto& name : kept) std::ofstream(temp / name) << "x";

    ::setenv("TMPDIR", temp.c_str(), 1);
    update_startup(flow.app());
    ::unsetenv("TMPDIR");

    for (const auto& name : removed) EXPECT_FALSE(fs::exists(temp / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(temp / name)) << name;
}

// A version an update just installed is proven by its service page and its minute of life on the
// application clock, and not a moment sooner: until then the previous folder is kept.
TEST_F(ScheduleTest, AnInstalledVersionIsProvenOnlyOnceItHasLivedItsMinute) {
    const fs::path installed = fs::canonical(flow.use_real_updater());
    const fs::path kept = installed.parent_path() / ".Brindlecove-0.1.5-updater-kept";
    fs::create_directories(kept);
    fw::InstallRecord record;
    record.pending = fw::PendingInstall{
        "0.1.6",          installed, kept, fw::folder_identity(installed), fw::LastStart::Running,
        fw::own_process()};
    fw::UpdateTransaction transaction(installed);
    fs::create_directories(transaction.record_folder());
    test::write_all(transaction.record_folder() / fw::kInstallRecordFile,
                    fw::install_record_text(record));
    fw::track_start_proof(flow.app(), [](fw::App& app) { return installed_folder(app); });
    ASSERT_TRUE(transaction.unproven());

    finish_start(flow.app());
    fw::note_start_page(flow.app(), fw::StartProof::Page::Service);
    ASSERT_TRUE(flow.clock().wait_for_sleeps(1));
    flow.clock().advance(fw::kProvingTime - 1s);
    EXPECT_EQ(flow.clock().next_wake(), std::optional<fw::Duration>(1s));
    EXPECT_TRUE(transaction.unproven()) << "proven before its minute";
    EXPECT_TRUE(fs::exists(kept));

    flow.clock().advance(1s);
    ASSERT_TRUE(wait_until([&] { return !transaction.unproven(); }));
    ASSERT_TRUE(wait_until([&] { return !fs::exists(kept); }));
    EXPECT_FALSE(transaction.read().pending);
}

TEST(UpdateStartupTest, TheShellStartsTheUpdateMachineryOnlyWithAReleaseKey) {
    for (const bool with_key : {true, false}) {
        SCOPED_TRACE(with_key ? "with a key" : "without a key");
        auto options = FlowOptions::served_by("", FlowOptions::Setup::Full);
        if (!with_key) options.with_pubkey("");
        FlowApp flow(options);
        const GoBack back{"0.1.7", "0.1.6", "It loses drafts."};
        ASSERT_TRUE(
            change_update_file(flow.data_dir(), [&](UpdateFile& file) { file.went_back = back; }));

        ASSERT_TRUE(flow.start());
        EXPECT_EQ(flow.state_name(), with_key ? "went-back" : "idle");
        EXPECT_EQ(flow.update_window().has_value(), with_key);
        EXPECT_EQ(flow.file().went_back, back);
    }
}

}  // namespace
}  // namespace bc::update
