// Going back with an updater whose download and install the test controls,
// on the application clock: the notice, the wait while the user types, the
// record written before the stop, and both kinds of failure.
#include "update/going_back.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fakes/shell_app.h"
#include "integration/update_flow/flow_fixture.h"
#include "update/window.h"

namespace bc::update {
namespace {

using test::wait_until;
using testing::FlowApp;
using testing::FlowOptions;
using testing::Gate;
using namespace std::chrono_literals;

// The release every go-back here starts with; the fake download and install both check they
// receive it.
const Release kEarlier{"0.1.5", "https://dist.invalid/0.1.5.tar.gz", {}, "c2ln"};
// The texts expected in each status and in the went_back record written before the install.
const GoBack kTexts{"0.1.6", "0.1.5", "It loses drafts."};

// What the install saw when it was called.
struct AtInstall {
    // Truncated to whole seconds on the manual clock.
    std::uint64_t t = 0;  // whole seconds since the go-back started
    std::optional<GoBack> went_back;
    bool quitting = false;
    UpdateStatus status;
};

enum class Typing { Never, FiveSecondsBeforeTheNoticeEnds, Always };

// install_at is the expected second of the install on the application clock.
struct WaitCase {
    const char* name;
    std::uint64_t download_secs;  // how long the download takes on the clock
    Typing typing;
    std::uint64_t install_at;
};

TEST(GoingBackTest, TheWaitGivesTenSecondsOfNoticeAndWaitsWhileTheUserTypes) {
    // The expected numbers: an install at 10 with no typing, at 35 when typing is set at second 5
    // (30 seconds after it), at 600 with constant typing, and a 12-second download installs at 12
    // because the notice has already passed.
    const WaitCase cases[] = {
        {"never typing", 0, Typing::Never, 10},
        {"typing 5 seconds before the notice ends", 0, Typing::FiveSecondsBeforeTheNoticeEnds, 35},
        {"typing for ever", 0, Typing::Always, 600},
        {"a download of 12 seconds", 12, Typing::Never, 12},
        {"a download longer than the longest wait", 600, Typing::Always, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh application for each case, so no guard, file or clock carries over.
        FlowApp flow;
        auto updater = flow.use_fake_updater();
        ASSERT_TRUE(flow.start());
        {
            auto state = flow.state();
            std::lock_guard lock(state->mutex);
            // Three sessions show up as the fourth field of every GoingBack status.
            state->sessions = 3;
        }
        const fw::Instant start = flow.clock().now();
        auto seconds_since_start = [&flow, start] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(flow.clock().now() - start)
                    .count());
        };
        // Holds the download until the clock has been advanced by download_secs.
        auto downloaded = std::make_shared<Gate>();
        updater->download = [downloaded](
                                const Release& release,
                                const fw::ChunkHandler&) -> Result<std::vector<std::uint8_t>> {
            EXPECT_EQ(release, kEarlier);
            downloaded->wait();
            // A single byte, which the install checks it receives unchanged.
            return std::vector<std::uint8_t>{5};
        };
        std::promise<AtInstall> installed;
        updater->install = [&](const Release& release,
                               std::span<const std::uint8_t> bytes) -> Result<> {
            EXPECT_EQ(release, kEarlier);
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                      std::vector<std::uint8_t>{5});
            // Snapshots the time, the record on disk, the quitting flag and the status at the
            // moment of install.
            installed.set_value(AtInstall{seconds_since_start(), flow.file().went_back,
                                          flow.quitting(), flow.updates()->status.get()});
            return {};
        };
        auto type_now = [&] {
            auto state = flow.state();
            std::lock_guard lock(state->mutex);
            state->last_typing = flow.clock().now();
        };
        if (c.typing == Typing::FiveSecondsBeforeTheNoticeEnds) {
            auto state = flow.state();
            std::lock_guard lock(state->mutex);
            state->last_typing = start + 5s;  // later than now counts as typing too
        }

        start_going_back(flow.app(), kEarlier, kTexts);
        // The first status, set before start_going_back returns: the fifth field false and 10
        // seconds of notice left.
        const UpdateStatus first =
            status::GoingBack{"0.1.6", "0.1.5", "It loses drafts.", 3, false, 10};
        EXPECT_EQ(flow.updates()->status.get(), first);
        ASSERT_TRUE(flow.update_window());
        // The window is shown without taking focus.
        EXPECT_FALSE(flow.update_window()->focused);

        // The download's time counts toward the notice.
        for (std::uint64_t s = 0; s < c.download_secs; ++s) {
            if (c.typing == Typing::Always) type_now();
            flow.clock().advance(1s);
        }
        downloaded->open();
        auto done = installed.get_future();
        std::vector<status::GoingBack> passes;
        auto finished = [&] { return done.wait_for(0s) == std::future_status::ready; };
        // Each pass waits until the clock has seen `pass` sleeps or the install has happened,
        // records the status, then advances one second; 700 passes bound a wait that never ends.
        for (std::uint64_t pass = 1;; ++pass) {
            // Each pass sets its status, then sleeps; the last one installs.
            ASSERT_TRUE(
                wait_until([&] { return flow.clock().wait_for_sleeps(pass, 5ms) || finished(); }));
            if (finished()) break;
            const auto current = flow.updates()->status.get();
            ASSERT_TRUE(std::holds_alternative<status::GoingBack>(current));
            passes.push_back(std::get<status::GoingBack>(current));
            if (c.typing == Typing::Always) type_now();
            flow.clock().advance(1s);
            ASSERT_LT(pass, 700u) << "the wait did not end";
        }
        const AtInstall at = done.get();
        EXPECT_EQ(at.t, c.install_at);
        // One recorded pass per second from the end of the download to the install: 10 for the
        // case with no typing, none for the 12-second download.
        ASSERT_EQ(passes.size(), c.install_at - c.download_secs);
        for (std::size_t i = 0; i < passes.size(); ++i) {
            const std::uint64_t t = c.download_secs + i;
            SCOPED_TRACE("t = " + std::to_string(t));
            // At second t the fifth field is t >= 10 and the seconds left are 10 - t, clamped at
            // 0: t = 3 gives false and 7, t = 10 gives true and 0.
            EXPECT_EQ(passes[i], (status::GoingBack{"0.1.6", "0.1.5", "It loses drafts.", 3,
                                                    t >= 10, t <= 10 ? 10 - t : 0}));
        }
        // With no pass seen, nothing changed the status between the start and the install.
        if (passes.empty()) {
            EXPECT_EQ(at.status, first) << "a status after a long download";
        }
        // Recorded before the service was stopped, then installed and restarted.
        EXPECT_EQ(at.went_back, kTexts);
        EXPECT_TRUE(at.quitting);
        // A successful install leads to exactly one restart.
        ASSERT_TRUE(wait_until([&] { return flow.app().restarts() == 1; }));
    }
}

TEST(GoingBackTest, AFailedDownloadLeavesTheFileAndTheServiceAlone) {
    FlowApp flow;
    auto updater = flow.use_fake_updater();
    ASSERT_TRUE(flow.start());
    // A non-default file, so the comparison below shows the failure wrote nothing.
    ASSERT_TRUE(
        change_update_file(flow.data_dir(), [](UpdateFile& file) { file.check_asked = 2; }));
    const UpdateFile before = flow.file();
    bool installed = false;
    updater->download = [](const Release&,
                           const fw::ChunkHandler&) -> Result<std::vector<std::uint8_t>> {
        // The updater's text is replaced by the sentence checked below.
        return fail("the installer's signature does not match it");
    };
    updater->install = [&](const Release&, std::span<const std::uint8_t>) -> Result<> {
        installed = true;
        return {};
    };

    start_going_back(flow.app(), kEarlier, kTexts);
    ASSERT_TRUE(flow.wait_for_state("go-back-failed"));
    EXPECT_EQ(flow.updates()->status.get(),
              UpdateStatus(status::GoBackFailed{
                  "0.1.6", "0.1.5", "It loses drafts.",
                  "The download is not a real Brindlecove release, so it was thrown away."}));
    // The running flag is cleared, which lets the next start_going_back run.
    EXPECT_FALSE(flow.updates()->going_back.get());
    EXPECT_TRUE(flow.updates()->refused.get().empty()) << "a failed download is no refusal";
    EXPECT_EQ(flow.file(), before);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(flow.quitting());
    ASSERT_TRUE(flow.update_window());
    EXPECT_FALSE(flow.update_window()->focused);

    // Cleared guard: a later check that reaches the same verdict tries again.
    updater->download = [](const Release&,
                           const fw::ChunkHandler&) -> Result<std::vector<std::uint8_t>> {
        return fail("connection refused");
    };
    // Runs because the guard was cleared; this error is wrapped as "The download did not finish
    // (...)".
    start_going_back(flow.app(), kEarlier, kTexts);
    ASSERT_TRUE(wait_until([&] {
        const auto current = flow.updates()->status.get();
        const auto* failed = std::get_if<status::GoBackFailed>(&current);
        return failed && failed->error == "The download did not finish (connection refused).";
    }));
}

TEST(GoingBackTest, ASecondGoBackWhileOneRunsIsIgnored) {
    FlowApp flow;
    auto updater = flow.use_fake_updater();
    ASSERT_TRUE(flow.start());
    auto downloaded = std::make_shared<Gate>();
    // Atomic because the download runs on another thread.
    std::atomic<int> downloads = 0;
    updater->download = [&, downloaded](
                            const Release&,
                            const fw::ChunkHandler&) -> Result<std::vector<std::uint8_t>> {
        ++downloads;
        downloaded->wait();
        return fail("stopped by the test");
    };
    start_going_back(flow.app(), kEarlier, kTexts);
    // Waits until the first download is held at the gate, so the go-back is surely running.
    ASSERT_TRUE(wait_until([&] { return downloaded->reached(); }));
    // Closed so that the ignored call can be seen not to reopen it.
    ASSERT_TRUE(flow.app().headless_window("update")->close());
    const auto status_before = flow.updates()->status.get();

    // A different release and texts: the status, the closed window and the single download show
    // the call had no effect.
    start_going_back(flow.app(), Release{"0.1.4", "", {}, ""}, GoBack{"0.1.6", "0.1.4", "other"});
    EXPECT_EQ(flow.updates()->status.get(), status_before);
    EXPECT_FALSE(flow.update_window());
    EXPECT_EQ(downloads, 1);

    // The running go-back goes on; it shows the window again only when it fails.
    downloaded->open();
    // Releasing the gate fails the first go-back, whose target 0.1.5 is the one reported.
    ASSERT_TRUE(flow.wait_for_state("go-back-failed"));
    EXPECT_EQ(std::get<status::GoBackFailed>(flow.updates()->status.get()).to, "0.1.5");
    // The failure shows the window again.
    ASSERT_TRUE(wait_until([&] { return flow.update_window().has_value(); }));
}

TEST(GoingBackTest, AFailedInstallRemovesTheRecordAndTheServiceComesBack) {
    FlowApp flow(FlowOptions::served_by("", FlowOptions::Setup::Full).with_pubkey(""));
    auto updater = flow.use_fake_updater();
    ASSERT_TRUE(flow.start());
    // Generation 1 with a child process means the service is up.
    ASSERT_TRUE(wait_until([&] { return flow.generation() == 1 && flow.child_pid(); }))
        << "the stand-in service did not start";
    updater->download = [](const Release&,
                           const fw::ChunkHandler&) -> Result<std::vector<std::uint8_t>> {
        return std::vector<std::uint8_t>{5};
    };
    std::promise<AtInstall> installed;
    updater->install = [&](const Release&, std::span<const std::uint8_t>) -> Result<> {
        // Time and status are not checked here.
        installed.set_value(AtInstall{0, flow.file().went_back, flow.quitting(), {}});
        // The service must already be stopped when the install runs.
        if (flow.child_pid()) ADD_FAILURE() << "the service was still held during the install";
        return fail("the folder is read-only");
    };

    start_going_back(flow.app(), kEarlier, kTexts);
    // The notice passes on the clock; the service's watcher sleeps on it too.
    auto done = installed.get_future();
    while (done.wait_for(1ms) != std::future_status::ready) flow.clock().advance(100ms);
    const AtInstall at = done.get();
    EXPECT_EQ(at.went_back, kTexts);
    EXPECT_TRUE(at.quitting);

    ASSERT_TRUE(flow.wait_for_state("go-back-failed"));
    EXPECT_EQ(
        flow.updates()->status.get(),
        UpdateStatus(status::GoBackFailed{"0.1.6", "0.1.5", "It loses drafts.",
                                          "it could not be installed (the folder is read-only)."}));
    // A failed install removes the went_back record again.
    EXPECT_FALSE(flow.file().went_back);
    EXPECT_FALSE(flow.quitting());
    EXPECT_FALSE(flow.updates()->going_back.get());
    // The schedule does not go back to it again in this run, so the sentence stays.
    EXPECT_TRUE(flow.updates()->refused.get().contains("0.1.5"));
    // No restart after a failed install.
    EXPECT_EQ(flow.app().restarts(), 0);
    // Generation 2 with a child process shows the service was started again.
    ASSERT_TRUE(wait_until([&] { return flow.generation() == 2 && flow.child_pid(); }))
        << "the service did not come back through the start gate";
}

}  // namespace
}  // namespace bc::update
