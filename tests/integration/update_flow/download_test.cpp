// "Update", "Cancel", "Restart and update" and "Try again" from the update
// window: the download with its progress and signature check, the install
// and the restart, and a failed install that brings the service back
// through the start gate.
#include "update/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/shell_app.h"
#include "framework/update_transaction.h"
#include "integration/update_flow/flow_fixture.h"
#include "support/test_files.h"
#include "tray/tray.h"
#include "update/update_check.h"
#include "update/window.h"

namespace bc::update {
namespace {

using test::wait_until;
using testing::channel_list;
using testing::FlowApp;
using testing::FlowOptions;
using testing::Gate;
using testing::installer_archive;
using testing::ReleaseKey;
using testing::ReleaseServer;
using namespace std::chrono_literals;

// The sentence given for every signature failure; the download tests and the error-text cases
// below both compare against it.
const std::string kNotReal =
    "The download is not a real Brindlecove release, so it was thrown away.";

// Copies the bytes one for one, with no decoding, so the signature covers exactly the bytes that
// are served.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Puts `installer` on the server, signed over `signed_bytes` (the same bytes
// unless a test serves others), and the stable list offering 0.1.7 with it.
void publish(ReleaseServer& server, const std::vector<std::uint8_t>& installer,
             const std::vector<std::uint8_t>& signed_bytes,
             std::vector<std::shared_ptr<Gate>> gates = {}, bool chunked = false) {
    // Used for both the served file and the list's address, so the list points at the installer
    // put here.
    const std::string path = "/installers/0.1.7.tar.gz";
    server.put_installer(path, installer, std::move(gates), chunked);
    // Signs signed_bytes, not installer, so a test can serve bytes that differ from the signed
    // ones.
    const std::string signature = ReleaseKey::get().sign(as_text(signed_bytes));
    server.put_list("stable", channel_list("0.1.7", 1, server.address(path), signature).dump());
}

// Returns the current Downloading status. For any other state it returns a record with the version
// "not downloading" and zeros, so wait predicates can read `got` without checking which state is
// current.
status::Downloading downloading_of(FlowApp& flow) {
    const auto current = flow.updates()->status.get();
    const auto* value = std::get_if<status::Downloading>(&current);
    return value ? *value : status::Downloading{"not downloading", 0, 0};
}

TEST(DownloadTest, CancelClosesTheWindowAndTheDownloadGoesOnToRestart) {
    // Runs once with a Content-Length and once chunked; without a length the status reports a
    // total of 0.
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "without a length" : "with a length");
        ReleaseServer server;
        FlowApp flow(FlowOptions::served_by(server.base()));
        flow.use_real_updater();
        ASSERT_TRUE(flow.start());
        auto installer = installer_archive("0.1.7");
        // Enough bytes for three visible parts.
        installer.resize(installer.size() + 3000, 0);
        auto first = std::make_shared<Gate>(), second = std::make_shared<Gate>();
        publish(server, installer, installer, {first, second}, chunked);
        check_task(flow.app(), Asked::No);
        ASSERT_EQ(flow.state_name(), "ready");
        const auto offer_ready = flow.status();
        const std::uint64_t total = chunked ? 0 : installer.size();
        // The size of each part, rounded up. For example, a 3004-byte installer gives (3004 + 2) /
        // 3 = 1002.
        const std::uint64_t part = (installer.size() + 2) / 3;

        ASSERT_TRUE(flow.press("update_now").ok);
        // The first part arrives before any gate is opened, so `got` reaches one part while the
        // first gate still holds the rest.
        ASSERT_TRUE(wait_until([&] { return downloading_of(flow).got == part; }))
            << flow.status().dump();
        EXPECT_EQ(downloading_of(flow), (status::Downloading{"0.1.7", part, total}));

        // "Cancel": the window closes and the offer shows again...
        ASSERT_TRUE(flow.press("update_later").ok);
        // Runs the queued close before the window and the status are checked.
        flow.app().flush();
        EXPECT_FALSE(flow.update_window());
        // The status goes back to the ready offer captured before the press, although the download
        // goes on in the background.
        EXPECT_EQ(flow.status(), offer_ready);

        // ...until the next chunk says "downloading" again.
        first->open();
        // The next chunk puts the status back to downloading, with the same total as before.
        ASSERT_TRUE(wait_until([&] { return downloading_of(flow).got == 2 * part; }))
            << flow.status().dump();
        EXPECT_EQ(downloading_of(flow).total, total);
        second->open();
        // The last part finishes the download: the state becomes restart, with the 0 sessions the
        // state holds.
        ASSERT_TRUE(flow.wait_for_state("restart")) << flow.status().dump();
        EXPECT_EQ(flow.status(),
                  fw::Json::parse(R"({"state":"restart","version":"0.1.7","sessions":0})"));
        // The kept installer is exactly the bytes that were served.
        EXPECT_EQ(flow.updates()->download.get(), installer);
    }
}

TEST(DownloadTest, ProgressCountsEveryChunkFromZero) {
    FlowApp flow;
    auto updater = flow.use_fake_updater();
    ASSERT_TRUE(flow.start());
    {
        auto state = flow.state();
        std::lock_guard lock(state->mutex);
        state->sessions = 2;
    }
    auto gates =
        std::vector{std::make_shared<Gate>(), std::make_shared<Gate>(), std::make_shared<Gate>()};
    // The first argument of on_chunk is added to `got`, 100 then 150, giving 250; the second is
    // the total, and nullopt is shown as 0. Each gate holds the download until the test opens it.
    updater->download = [gates](
                            const Release&,
                            const fw::ChunkHandler& on_chunk) -> Result<std::vector<std::uint8_t>> {
        gates[0]->wait();
        on_chunk(100, std::nullopt);
        gates[1]->wait();
        on_chunk(150, 400);
        gates[2]->wait();
        return std::vector<std::uint8_t>(250, 7);
    };
    // Sets the offer directly, so no check runs first.
    flow.updates()->offer.set(Release{"0.1.7", "https://dist.invalid/x", {}, "sig"});

    ASSERT_TRUE(flow.press("update_now").ok);
    // Right after the press, before any chunk, the status already says downloading with 0 of 0.
    EXPECT_EQ(downloading_of(flow), (status::Downloading{"0.1.7", 0, 0}));
    gates[0]->open();
    ASSERT_TRUE(wait_until([&] { return downloading_of(flow).got == 100; }));
    EXPECT_EQ(downloading_of(flow).total, 0u) << "an unknown length is not 0";
    gates[1]->open();
    ASSERT_TRUE(wait_until([&] { return downloading_of(flow).got == 250; }));
    EXPECT_EQ(downloading_of(flow).total, 400u);
    gates[2]->open();
    ASSERT_TRUE(flow.wait_for_state("restart"));
    // The restart status carries the 2 sessions set at the start of the test.
    EXPECT_EQ(flow.updates()->status.get(), UpdateStatus(status::Restart{"0.1.7", 2}));
    EXPECT_EQ(flow.updates()->download.get(), std::vector<std::uint8_t>(250, 7));
}

TEST(DownloadTest, AnInstallerOtherThanTheSignedOneIsThrownAway) {
    ReleaseServer server;
    FlowApp flow(FlowOptions::served_by(server.base()));
    flow.use_real_updater();
    ASSERT_TRUE(flow.start());
    auto signed_bytes = installer_archive("0.1.7");
    auto served = signed_bytes;
    // Flips one bit in the middle of the served copy; the signature still covers the original
    // bytes.
    served[served.size() / 2] ^= 0x01;
    publish(server, served, signed_bytes);
    check_task(flow.app(), Asked::No);
    ASSERT_EQ(flow.state_name(), "ready");
    // An installer kept from before the press, which the failed download must leave in place.
    const std::vector<std::uint8_t> kept_before = {9, 9};
    flow.updates()->download.set(kept_before);

    ASSERT_TRUE(flow.press("update_now").ok);
    ASSERT_TRUE(flow.wait_for_state("failed"));
    EXPECT_EQ(flow.updates()->status.get(),
              UpdateStatus(status::Failed{"0.1.7", "0.1.6", kNotReal}));
    EXPECT_EQ(flow.updates()->download.get(), kept_before) << "the kept installer was touched";
    // Exactly one request: a bad signature is not fetched again.
    EXPECT_EQ(server.requests("/installers/0.1.7.tar.gz"), 1);
}

// The published list offers only 0.1.6, which is not newer, so the press runs a check that ends in
// "newest" and downloads nothing.
TEST(DownloadTest, UpdateWithNothingOnOfferAsksForACheck) {
    ReleaseServer server;
    FlowApp flow(FlowOptions::served_by(server.base()));
    flow.use_real_updater();
    ASSERT_TRUE(flow.start());
    auto installer = installer_archive("0.1.6");
    server.put_list("stable", channel_list("0.1.6", 1, server.address("/x"),
                                           ReleaseKey::get().sign(as_text(installer)))
                                  .dump());

    ASSERT_TRUE(flow.press("update_now").ok);
    ASSERT_TRUE(flow.wait_for_state("newest"));
    ASSERT_TRUE(wait_until([&] { return flow.update_window().has_value(); }));
    // The window that comes up is focused, as it is for a check the user asked for.
    EXPECT_TRUE(flow.update_window()->focused) << "the check was not one the user asked for";
}

TEST(DownloadTest, RestartInstallsTheKeptInstallerOnceAndRestarts) {
    ReleaseServer server;
    FlowApp flow(FlowOptions::served_by(server.base()));
    // use_real_updater returns the installed folder; the installed version can be read there
    // afterwards from release.txt.
    const auto installed = flow.use_real_updater();
    ASSERT_TRUE(flow.start());
    const auto installer = installer_archive("0.1.7");
    publish(server, installer, installer);
    check_task(flow.app(), Asked::No);
    ASSERT_TRUE(flow.press("update_now").ok);
    ASSERT_TRUE(flow.wait_for_state("restart"));

    ASSERT_TRUE(flow.press("update_restart").ok);
    ASSERT_TRUE(wait_until([&] { return flow.app().restarts() == 1; }));
    EXPECT_TRUE(flow.quitting()) << "the service was not stopped";
    std::ifstream marker(installed / "release.txt");
    std::string version;
    marker >> version;
    EXPECT_EQ(version, "0.1.7");
    // The kept installer is dropped once it has been installed.
    EXPECT_FALSE(flow.updates()->download.get());

    // A second press finds no installer and does nothing.
    ASSERT_TRUE(flow.press("update_restart").ok);
    // Waits for the loop to go idle, so a restart the second press might start would already have
    // been counted.
    ASSERT_TRUE(flow.app().wait_until_idle());
    EXPECT_EQ(flow.app().restarts(), 1);
}

// The status says restart but there is no offer: the press drops the kept installer and does not
// call install, quit or restart.
TEST(DownloadTest, RestartWithoutAnOfferDropsTheKeptInstallerAndChangesNothingElse) {
    FlowApp flow;
    auto updater = flow.use_fake_updater();
    ASSERT_TRUE(flow.start());
    int installs = 0;
    updater->install = [&](const Release&, std::span<const std::uint8_t>) -> Result<> {
        ++installs;
        return {};
    };
    flow.updates()->download.set(std::vector<std::uint8_t>{1, 2});
    set_status(flow.app(), status::Restart{"0.1.7", 0});

    ASSERT_TRUE(flow.press("update_restart").ok);
    EXPECT_FALSE(flow.updates()->download.get());
    EXPECT_EQ(flow.state_name(), "restart");
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(flow.quitting());
    EXPECT_EQ(flow.app().restarts(), 0);
}

// Moves the application clock until `done` holds (at most 30 s of real time).
bool drive_clock_until(FlowApp& flow, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        flow.clock().advance(100ms);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(DownloadTest, AFailedInstallReportsItAndTheServiceComesBackThroughTheStartGate) {
    // No release key: the schedule stays off, the fake updater needs none.
    FlowApp flow(FlowOptions::served_by("", FlowOptions::Setup::Full).with_pubkey(""));
    auto updater = flow.use_fake_updater();
    ASSERT_TRUE(flow.start());
    // Generation 1 with a pid means the service's first start has finished.
    ASSERT_TRUE(wait_until([&] { return flow.generation() == 1 && flow.child_pid(); }))
        << "the stand-in service did not start";
    const pid_t first = *flow.child_pid();

    // What the install hook sees at the moment it runs; the defaults are overwritten on the call.
    struct AtInstall {
        bool quitting = false;
        bool service_held = true;
    };
    // Shared with the hook, which runs off the event loop, so the test can read what it recorded;
    // an empty optional means install was never called.
    auto seen = std::make_shared<std::optional<AtInstall>>();
    // Records whether the shell was quitting and whether a service process was still running, then
    // fails with a reason that is quoted in the status.
    updater->install = [&flow, seen](const Release&, std::span<const std::uint8_t>) -> Result<> {
        *seen = AtInstall{flow.quitting(), flow.child_pid().has_value()};
        return fail("the folder is read-only");
    };
    // Used only by "Try again": one chunk of 3 of 3 bytes, returning bytes that differ from the
    // kept installer below.
    updater->download = [](const Release&,
                           const fw::ChunkHandler& on_chunk) -> Result<std::vector<std::uint8_t>> {
        on_chunk(3, 3);
        return std::vector<std::uint8_t>{4, 5, 6};
    };
    flow.updates()->offer.set(Release{"0.1.7", "https://dist.invalid/x", {}, "sig"});
    // The kept {1, 2, 3} differs from the download's {4, 5, 6}, so the last check shows that a new
    // download replaced it.
    flow.updates()->download.set(std::vector<std::uint8_t>{1, 2, 3});
    set_status(flow.app(), status::Restart{"0.1.7", 0});

    const fw::BridgeReply reply = flow.press("update_restart");
    ASSERT_TRUE(reply.ok) << reply.error;
    // The install runs off the event loop; the clock moves so the service's stop can finish.
    ASSERT_TRUE(drive_clock_until(flow, [&] { return flow.state_name() == "failed"; }));

    ASSERT_TRUE(seen->has_value());
    EXPECT_TRUE((*seen)->quitting);
    EXPECT_FALSE((*seen)->service_held) << "the service was still running during the install";
    EXPECT_EQ(flow.updates()->status.get(),
              UpdateStatus(status::Failed{"0.1.7", "0.1.6",
                                          "It could not be installed (the folder is read-only)."}));
    // The schedule does not offer it again in this run, so the sentence stays.
    EXPECT_TRUE(flow.updates()->refused.get().contains("0.1.7"));
    EXPECT_FALSE(flow.quitting());
    EXPECT_EQ(flow.app().restarts(), 0);
    // Generation 2 with a new pid means the service went through the start gate again after the
    // failed install.
    ASSERT_TRUE(wait_until([&] { return flow.generation() == 2 && flow.child_pid(); }))
        << "the service did not come back";
    EXPECT_NE(*flow.child_pid(), first);
    // The first process has either been reaped or is no longer running.
    EXPECT_TRUE(shell::testing::process_gone(first) || !shell::testing::process_running(first));

    // "Try again" downloads anew: the installer went with the failed install.
    EXPECT_FALSE(flow.updates()->download.get());
    ASSERT_TRUE(flow.press("update_now").ok);
    ASSERT_TRUE(flow.wait_for_state("restart"));
    EXPECT_EQ(flow.updates()->download.get(), (std::vector<std::uint8_t>{4, 5, 6}));
}

// A system-wide install: the folder is found out before anything stops, so the service never
// goes away and the window says what to do instead.
TEST(DownloadTest, AFolderWeMayNotChangeIsFoundBeforeTheServiceStops) {
    // No release key, so the schedule stays off, as in the test above.
    FlowApp flow(FlowOptions::served_by("", FlowOptions::Setup::Full).with_pubkey(""));
    auto updater = flow.use_fake_updater();
    ASSERT_TRUE(flow.start());
    ASSERT_TRUE(wait_until([&] { return flow.generation() == 1 && flow.child_pid(); }))
        << "the stand-in service did not start";
    const pid_t first = *flow.child_pid();
    int installs = 0;
    // The check fails with the folder, which the status sentence below quotes.
    updater->can_install = []() -> Result<> { return fail("/opt/brindlecove"); };
    updater->install = [&](const Release&, std::span<const std::uint8_t>) -> Result<> {
        ++installs;
        return {};
    };
    flow.updates()->offer.set(Release{"0.1.7", "https://dist.invalid/x", {}, "sig"});
    flow.updates()->download.set(std::vector<std::uint8_t>{1, 2, 3});
    set_status(flow.app(), status::Restart{"0.1.7", 0});

    ASSERT_TRUE(flow.press("update_restart").ok);
    ASSERT_TRUE(flow.wait_for_state("failed"));
    EXPECT_EQ(flow.updates()->status.get(),
              UpdateStatus(status::Failed{"0.1.7", "0.1.6",
                                          "Brindlecove cannot update itself in /opt/brindlecove; "
                                          "install the new version with the tool you installed "
                                          "it with."}));
    // Install never ran and the service was not touched: it is still generation 1 with the same
    // pid.
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(flow.quitting());
    EXPECT_EQ(flow.generation(), 1u);
    EXPECT_EQ(flow.child_pid(), first) << "the service was stopped";
    EXPECT_EQ(flow.app().restarts(), 0);
}

// Another program of the user holds the installed copy's update record (a hung or stopped one):
// "Restart and update" says so after a bounded wait, before anything stops, and the service
// keeps running.
TEST(DownloadTest, AHeldUpdateRecordRefusesTheRestartBeforeTheServiceStops) {
    namespace fs = std::filesystem;
    FlowApp flow(FlowOptions::served_by("", FlowOptions::Setup::Full).with_pubkey(""));
    const fs::path installed = flow.use_real_updater();
    ASSERT_TRUE(flow.start());
    ASSERT_TRUE(wait_until([&] { return flow.generation() == 1 && flow.child_pid(); }))
        << "the stand-in service did not start";
    const pid_t first = *flow.child_pid();
    // The lock file sits in the record folder that the update transaction derives from the
    // installed path; the test makes the folder itself, since it may not exist yet.
    const fs::path folder = fw::UpdateTransaction(installed).record_folder();
    fs::create_directories(folder);
    const int held = ::open((folder / fw::kInstallLockFile).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    // The test holds an exclusive lock for the rest of the test, so the restart's bounded wait for
    // that lock runs out.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    flow.updates()->offer.set(Release{"0.1.7", "https://dist.invalid/x", {}, "sig"});
    flow.updates()->download.set(std::vector<std::uint8_t>{1, 2, 3});
    set_status(flow.app(), status::Restart{"0.1.7", 0});

    ASSERT_TRUE(flow.press("update_restart").ok);
    // The longer timeout leaves room for the bounded wait before the failure is reported.
    ASSERT_TRUE(flow.wait_for_state("failed", 60s));
    ::close(held);
    EXPECT_EQ(flow.updates()->status.get(),
              UpdateStatus(status::Failed{
                  "0.1.7", "0.1.6",
                  "It cannot be installed now: another Brindlecove program is using the update "
                  "record in " +
                      folder.string() + ". Try again once the other program has ended."}));
    EXPECT_FALSE(flow.quitting());
    EXPECT_EQ(flow.child_pid(), first) << "the service was stopped";
    EXPECT_EQ(flow.app().restarts(), 0);
}

// The unpack and checks take seconds for a large release: the event loop answers meanwhile.
TEST(DownloadTest, TheInstallRunsOffTheEventLoop) {
    FlowApp flow;
    auto updater = flow.use_fake_updater();
    ASSERT_TRUE(flow.start());
    // Atomic, because the hook sets it on the install thread while the test reads it here.
    std::atomic<bool> installing{false};
    // Holds the install until the test opens it, so the checks below run while the install is
    // under way.
    Gate finish;
    updater->install = [&](const Release&, std::span<const std::uint8_t>) -> Result<> {
        installing = true;
        finish.wait();
        return {};
    };
    flow.updates()->offer.set(Release{"0.1.7", "https://dist.invalid/x", {}, "sig"});
    flow.updates()->download.set(std::vector<std::uint8_t>{1, 2, 3});
    set_status(flow.app(), status::Restart{"0.1.7", 0});

    ASSERT_TRUE(flow.press("update_restart").ok);
    ASSERT_TRUE(wait_until([&] { return installing.load(); }));
    // The loop still serves the window's polls while the install is under way.
    EXPECT_EQ(flow.state_name(), "restart");
    // A call on the loop returns while the install is blocked, which shows the install is not
    // running on the loop.
    EXPECT_EQ(flow.app().call([] { return 7; }), 7);
    EXPECT_EQ(flow.app().restarts(), 0);
    finish.open();
    ASSERT_TRUE(wait_until([&] { return flow.app().restarts() == 1; }));
}

// Stable 0.1.7 is ready to restart into when the user switches to beta: the kept installer and
// a download under way belong to stable, so neither the window nor the restart keeps them.
TEST(DownloadTest, AChannelSwitchDropsTheOtherChannelsInstallerAndDownload) {
    // Covers both a kept stable installer and a stable download held partway by the gate.
    for (const bool under_way : {false, true}) {
        SCOPED_TRACE(under_way ? "download under way" : "installer kept");
        ReleaseServer server;
        FlowApp flow(FlowOptions::served_by(server.base()));
        const auto installed = flow.use_real_updater();
        ASSERT_TRUE(flow.start());
        auto installer = installer_archive("0.1.7");
        installer.resize(installer.size() + 3000, 0);
        auto gate = std::make_shared<Gate>();
        if (under_way) {
            publish(server, installer, installer, {gate});
        } else {
            publish(server, installer, installer);
        }
        const auto beta = installer_archive("0.2.0-beta.1");
        server.put_installer("/installers/beta.tar.gz", beta);
        server.put_list("beta",
                        channel_list("0.2.0-beta.1", 1, server.address("/installers/beta.tar.gz"),
                                     ReleaseKey::get().sign(as_text(beta)), "beta")
                            .dump());
        // Only the stable list has been checked, so the press downloads stable 0.1.7.
        check_task(flow.app(), Asked::No);
        ASSERT_TRUE(flow.press("update_now").ok);
        if (under_way) {
            ASSERT_TRUE(wait_until([&] { return downloading_of(flow).got > 0; }));
        } else {
            ASSERT_TRUE(flow.wait_for_state("restart"));
        }

        // Switches the channel to beta from the tray menu; the status then offers the beta release
        // as ready.
        tray::on_tray_menu_event(flow.app(), "tray-channel-beta");
        ASSERT_TRUE(wait_until([&] {
            const auto shown = flow.status();
            return shown["state"] == "ready" && shown["version"] == "0.2.0-beta.1";
        })) << flow.status().dump();
        // Opening the gate now would let the stable download finish if it had not been ended by
        // the switch.
        gate->open();
        EXPECT_FALSE(flow.updates()->download.get());

        // The stable download has ended; had it run on, it would have said
        // "restart".
        ASSERT_TRUE(flow.app().wait_until_idle());
        EXPECT_EQ(flow.status()["version"], "0.2.0-beta.1") << flow.status().dump();
        EXPECT_FALSE(flow.updates()->download.get());
        // With no installer kept, the press installs nothing and does not restart; release.txt
        // still holds the installed copy's original text.
        ASSERT_TRUE(flow.press("update_restart").ok);
        ASSERT_TRUE(flow.app().wait_until_idle());
        EXPECT_EQ(flow.app().restarts(), 0);
        EXPECT_EQ(bc::test::read_all(installed / "release.txt"), "old");
    }
}

// Failures that mention a signature, MINISIGN or the public key, matched without regard to case,
// get kNotReal. "Public-key" with a hyphen does not match and is wrapped instead. Wrapped reasons
// lose their leading and trailing whitespace, including the non-ASCII bytes in the "no route"
// case, and an empty reason leaves empty parentheses.
TEST(DownloadErrorTextTest, SignatureFailuresAreNotRealReleasesOthersDidNotFinish) {
    const std::pair<const char*, std::string> cases[] = {
        {"the installer's signature does not match it", kNotReal},
        {"Invalid encoding in MINISIGN data", kNotReal},
        {"the built-in PUBLIC KEY is not readable", kNotReal},
        {"public \xE2\x84\xAA"
         "ey",
         kNotReal},  // the Kelvin sign lower-cases to "k"
        {"Public-key trouble", "The download did not finish (Public-key trouble)."},
        {"  \t timed out\n", "The download did not finish (timed out)."},
        {"\xE2\x80\x83no route\xC2\xA0", "The download did not finish (no route)."},
        {"", "The download did not finish ()."},
    };
    for (const auto& [failure, sentence] : cases) {
        SCOPED_TRACE(failure);
        EXPECT_EQ(download_error_text(failure), sentence);
    }
}

}  // namespace
}  // namespace bc::update
