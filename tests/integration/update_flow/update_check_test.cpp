// The update check against a loopback release server with lists and
// installers signed at test time, and the framework's updater: every row of
// the outcome table, announcements, and what a list that must not be
// believed leaves behind.
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/update_transaction.h"
#include "integration/update_flow/flow_fixture.h"
#include "support/test_files.h"
#include "update/going_back.h"
#include "update/schedule.h"

namespace bc::update {
namespace {

using test::wait_until;
using testing::channel_list;
using testing::FlowApp;
using testing::FlowOptions;
using testing::installer_archive;
using testing::ReleaseKey;
using testing::ReleaseServer;
using namespace std::chrono_literals;

// Offer stored before each outcome case, so a case can tell whether the check kept it (Unchanged),
// removed it (Cleared) or put 0.1.7 in its place (NewRelease).
const Release kOldOffer{"0.1.5-old", "https://dist.invalid/old.tar.gz", {}, "b2xk"};

// A server with the installer of every version at /installers/<version>.tar.gz.
struct Releases {
    // Loopback server for both the channel lists and the installer downloads; each Releases owns
    // its own, so cases share no served files or request counts.
    ReleaseServer server;

    // Builds the installer archive for version, signs its exact bytes with the test release key
    // and serves it at /installers/<version>.tar.gz. It returns a channel list naming that address
    // and signature without publishing it, so callers can edit the list first. For "0.1.7" the
    // installer lands at /installers/0.1.7.tar.gz and the list carries sequence 1 on stable unless
    // told otherwise.
    nlohmann::ordered_json list(const std::string& version, std::uint64_t sequence = 1,
                                const std::string& channel = "stable") {
        const std::string path = "/installers/" + version + ".tar.gz";
        auto bytes = installer_archive(version);
        const std::string signature = ReleaseKey::get().sign(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        server.put_installer(path, std::move(bytes));
        return channel_list(version, sequence, server.address(path), signature, channel);
    }
    // Serves the list's text under the channel's name; the list is dumped here, so edits made
    // after list() are what the check reads.
    void publish(const nlohmann::ordered_json& list, const std::string& channel = "stable") {
        server.put_list(channel, list.dump());
    }
};

// One entry of a list's pulled array: the pulled version, the reason shown to the user and the
// noGoingBack flag, false unless given.
nlohmann::ordered_json pulled(const std::string& version, const std::string& why,
                              bool no_going_back = false) {
    return {{"version", version}, {"why", why}, {"noGoingBack", no_going_back}};
}

// The update window expected after a check: none, shown without the focus, or focused.
enum class Window { None, Unfocused, Focused };
// The offer expected after a check, judged against kOldOffer stored before it.
enum class Offer { Unchanged, Cleared, NewRelease };

// One row of the outcome table. An empty publish leaves the server without a list, so the check
// fails before any verdict. before is the status set ahead of the check; after and line take the
// server's base address because failure texts name it. tray_refreshed says whether the tray was
// rebuilt, and ok and line are the expected last_check entry.
struct OutcomeCase {
    const char* name;
    std::function<void(Releases&)> publish;
    Asked asked;
    UpdateStatus before;
    std::function<UpdateStatus(const std::string& base)> after;
    Window window;
    Offer offer;
    bool tray_refreshed;
    bool ok;
    std::function<std::string(const std::string& base)> line;
};

// Wraps a fixed expected line so it fits the base-taking line field; the base is ignored.
std::function<std::string(const std::string&)> text(std::string line) {
    return [line](const std::string&) { return line; };
}
// Wraps a fixed expected status the same way.
std::function<UpdateStatus(const std::string&)> status_of(UpdateStatus value) {
    return [value](const std::string&) { return value; };
}

TEST(UpdateCheckTest, EachOutcomeSetsItsStatusOfferTrayWindowAndLastCheck) {
    // A ready status for the old offer, used to show that a background check finding nothing newer
    // leaves it in place.
    const status::Ready old_ready{"0.1.5-old", "0.1.6", "stable", "", "", {}, {}, ""};
    // The ready status a check builds for 0.1.7 on stable while 0.1.6 runs, with its notes split
    // into lists; NewRelease rows also expect it as offer_status.
    const status::Ready new_ready{
        "0.1.7",           "0.1.6",          "stable",         "- Faster start\n- Quieter logs",
        "Calmer mornings", {"Faster start"}, {"Quieter logs"}, ""};
    // A download under way; a background check that finds a newer release must leave this status.
    const status::Downloading downloading{"0.1.5-old", 10, 20};
    // Expected failure with no list published: the stable list's address answers 404, and the text
    // names the full address, hence the base argument.
    const auto not_found = [](const std::string& base) {
        return "could not read the stable channel: " + base + "/app-stable.json answered 404";
    };
    const std::string newer_line = "Brindlecove 0.1.7 is out on stable (this is 0.1.6).";
    const std::string no_url_failure =
        "The download did not finish (the release document gives no download address for "
        "linux-x86_64).";
    // A list naming the running 0.1.6.
    auto newest = [](Releases& r) { r.publish(r.list("0.1.6")); };
    // A list naming 0.1.5, older than the running 0.1.6.
    auto ahead = [](Releases& r) { r.publish(r.list("0.1.5")); };
    // A list for the running 0.1.6 that also marks 0.1.6 pulled, with nothing older listed to go
    // back to.
    auto pulled_nothing = [](Releases& r) {
        auto list = r.list("0.1.6");
        list["brindlecove"]["pulled"] = {pulled("0.1.6", "It loses drafts.")};
        r.publish(list);
    };
    // A list naming 0.1.7, newer than the running 0.1.6.
    auto newer = [](Releases& r) { r.publish(r.list("0.1.7")); };
    // A newer list whose linux-x86_64 entry has no url, so the updater's step fails with
    // no_url_failure.
    auto newer_without_url = [](Releases& r) {
        auto list = r.list("0.1.7");
        list["platforms"]["linux-x86_64"].erase("url");
        r.publish(list);
    };
    // The updater reads the list again by itself; these second answers
    // differ from the verified list.
    auto second_answer = [](std::function<void(nlohmann::ordered_json&)> change) {
        return [change](Releases& r) {
            auto list = r.list("0.1.7");
            auto other = list;
            change(other);
            r.publish(list);
            // other is copied before change runs, so list stays the signed one. The put after
            // publish replaces what publish served at /app-stable.json with two bodies, first the
            // verified list and then the changed copy.
            r.server.put("/app-stable.json", {list.dump(), other.dump()});
        };
    };
    // The second answer names another installer address, so the release the updater finds no
    // longer matches the verified list.
    auto another_installer = second_answer([](auto& list) {
        list["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:9/older.tar.gz";
    });
    // Expected when the updater's release differs from the verified one in url or signature: a
    // failure with no version offered, and the old offer kept.
    const status::Failed not_listed{
        "", "0.1.6",
        "The release offered for download is not the one of the verified list, so nothing was "
        "offered."};
    // Line recorded for a pulled running release when the list offers nothing to go back to.
    const auto pulled_line = text(
        "Brindlecove 0.1.6 was pulled: It loses drafts. There is no "
        "earlier version to go back to.");
    // Expected status for that finding, for asked and background checks alike.
    const status::PulledNothing pulled_status{"0.1.6", "It loses drafts."};

    // Asked and background rows mostly differ in window and failure status. For example, "failure
    // before a verdict, asked" sets Failed and opens a focused window, while the background twin
    // keeps Idle and opens none; both record ok=false with the 404 line.
    const OutcomeCase cases[] = {
        {"failure before a verdict, asked",
         {},
         Asked::Yes,
         status::Idle{},
         [&](const std::string& base) -> UpdateStatus {
             // Built from not_found so the address in the status matches this case's server.
             return status::Failed{"", "0.1.6", not_found(base)};
         },
         Window::Focused,
         Offer::Unchanged,
         false,
         false,
         not_found},
        {"failure before a verdict, background",
         {},
         Asked::No,
         status::Idle{},
         status_of(status::Idle{}),
         Window::None,
         Offer::Unchanged,
         false,
         false,
         not_found},
        {"newest, asked", newest, Asked::Yes, status::Idle{}, status_of(status::Newest{"0.1.6"}),
         Window::Focused, Offer::Cleared, true, true,
         text("Brindlecove 0.1.6 is the newest on stable.")},
        {"newest, background: a ready status stays", newest, Asked::No, old_ready,
         status_of(old_ready), Window::None, Offer::Cleared, true, true,
         text("Brindlecove 0.1.6 is the newest on stable.")},
        {"ahead, asked", ahead, Asked::Yes, status::Idle{},
         status_of(status::Ahead{"0.1.6", "stable", "0.1.5"}), Window::Focused, Offer::Cleared,
         true, true,
         text("You are on 0.1.6, newer than stable (0.1.5). You will get stable's next version.")},
        {"ahead, background", ahead, Asked::No, status::Idle{}, status_of(status::Idle{}),
         Window::None, Offer::Cleared, true, true,
         text("You are on 0.1.6, newer than stable (0.1.5). You will get stable's next version.")},
        {"pulled with nothing to go to, background", pulled_nothing, Asked::No, status::Idle{},
         status_of(pulled_status), Window::Unfocused, Offer::Unchanged, false, true, pulled_line},
        {"pulled with nothing to go to, asked", pulled_nothing, Asked::Yes, status::Idle{},
         status_of(pulled_status), Window::Focused, Offer::Unchanged, false, true, pulled_line},
        {"newer, background", newer, Asked::No, status::Idle{}, status_of(new_ready),
         Window::Unfocused, Offer::NewRelease, true, true, text(newer_line)},
        {"newer, asked", newer, Asked::Yes, status::Idle{}, status_of(new_ready), Window::Focused,
         Offer::NewRelease, true, true, text(newer_line)},
        {"newer during a download: the download's status stays", newer, Asked::No, downloading,
         status_of(downloading), Window::Unfocused, Offer::NewRelease, true, true,
         text(newer_line)},
        {"newer, the updater fails, asked", newer_without_url, Asked::Yes, status::Idle{},
         status_of(status::Failed{"", "0.1.6", no_url_failure}), Window::Focused, Offer::Unchanged,
         false, true, text(newer_line)},
        {"newer, the updater fails, background", newer_without_url, Asked::No, status::Idle{},
         status_of(status::Idle{}), Window::None, Offer::Unchanged, false, true, text(newer_line)},
        {"newer, the updater finds no update",
         second_answer([](auto& list) { list["version"] = "0.1.8"; }), Asked::Yes, status::Idle{},
         status_of(status::Idle{}), Window::None, Offer::Unchanged, false, true, text(newer_line)},
        {"newer, the updater finds another version text",
         second_answer([](auto& list) { list["version"] = "v0.1.7"; }), Asked::Yes, status::Idle{},
         status_of(status::Idle{}), Window::None, Offer::Unchanged, false, true, text(newer_line)},
        {"newer, the updater's answer names another installer, asked", another_installer,
         Asked::Yes, status::Idle{}, status_of(not_listed), Window::Focused, Offer::Unchanged,
         false, true, text(newer_line)},
        {"newer, the updater's answer names another installer, background", another_installer,
         Asked::No, status::Idle{}, status_of(status::Idle{}), Window::None, Offer::Unchanged,
         false, true, text(newer_line)},
        {"newer, the updater's answer carries another signature, asked",
         second_answer([](auto& list) {
             // Signs a different text, so the second answer's signature differs from the verified
             // list's signature for the installer.
             list["platforms"]["linux-x86_64"]["signature"] = ReleaseKey::get().sign("older");
         }),
         Asked::Yes, status::Idle{}, status_of(not_listed), Window::Focused, Offer::Unchanged,
         false, true, text(newer_line)},
    };
    // Each row runs its whole flow from scratch: server, app, stored offer and status.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Releases releases;
        FlowApp flow(FlowOptions::served_by(releases.server.base()));
        flow.use_real_updater();
        ASSERT_TRUE(flow.start());
        // Rows without publish leave the server empty, so the list request gets a 404.
        if (c.publish) c.publish(releases);
        auto record = flow.updates();
        // Offer and status are set after start so every row begins from the same state.
        record->offer.set(kOldOffer);
        set_status(*record, c.before);
        // Rebuilds are counted from here, so only rebuilds caused by the check count as refreshed.
        const int builds = flow.tray_builds();

        // flush runs before the status, window and tray are inspected.
        check_task(flow.app(), c.asked);
        flow.app().flush();

        const std::string base = releases.server.base();
        // On failure the status document is printed for diagnosis.
        EXPECT_EQ(record->status.get(), c.after(base)) << flow.status().dump();
        const auto window = flow.update_window();
        switch (c.window) {
            case Window::None:
                EXPECT_FALSE(window);
                break;
            case Window::Unfocused:
                ASSERT_TRUE(window);
                EXPECT_TRUE(window->visible);
                EXPECT_FALSE(window->focused);
                break;
            case Window::Focused:
                ASSERT_TRUE(window);
                EXPECT_TRUE(window->focused);
                break;
        }
        const auto offer = record->offer.get();
        switch (c.offer) {
            case Offer::Unchanged:
                EXPECT_EQ(offer, kOldOffer);
                break;
            case Offer::Cleared:
                EXPECT_FALSE(offer);
                break;
            case Offer::NewRelease:
                ASSERT_TRUE(offer);
                EXPECT_EQ(offer->version, "0.1.7");
                EXPECT_EQ(offer->url, releases.server.address("/installers/0.1.7.tar.gz"));
                EXPECT_EQ(record->offer_status.get(), UpdateStatus(new_ready));
                break;
        }
        // Compares counts rather than an exact number, so any rebuild during the check counts.
        EXPECT_EQ(flow.tray_builds() > builds, c.tray_refreshed);
        // Every row, failures included, must leave a last_check stamped with the application clock
        // in milliseconds; the test never advances that clock, so its time now is the check's
        // time.
        const auto last = flow.file().last_check;
        ASSERT_TRUE(last);
        EXPECT_EQ(last->ok, c.ok);
        EXPECT_EQ(last->line, c.line(base));
        EXPECT_EQ(last->at, static_cast<std::uint64_t>(flow.clock().system_ms()));
    }
}

// One app across all steps, so what was already announced carries over from check to check.
TEST(UpdateCheckTest, ABackgroundCheckAnnouncesEachFindingOnceAnAskedOneAlways) {
    Releases releases;
    FlowApp flow(FlowOptions::served_by(releases.server.base()));
    flow.use_real_updater();
    ASSERT_TRUE(flow.start());
    // Closes the update window if open, so a window seen after the next check was opened by that
    // check; the ASSERT inside returns from the lambda only.
    auto close_window = [&] {
        if (auto window = flow.app().headless_window("update")) {
            ASSERT_TRUE(window->close());
        }
    };

    // The first background finding of 0.1.7 opens the window without the focus.
    releases.publish(releases.list("0.1.7"));
    check_task(flow.app(), Asked::No);
    ASSERT_TRUE(flow.update_window());
    EXPECT_FALSE(flow.update_window()->focused);
    close_window();
    // Same release, background again: no window this time.
    check_task(flow.app(), Asked::No);
    EXPECT_FALSE(flow.update_window()) << "the same release was announced twice";
    // An asked check shows it anyway, with the focus.
    check_task(flow.app(), Asked::Yes);
    ASSERT_TRUE(flow.update_window());
    EXPECT_TRUE(flow.update_window()->focused);
    close_window();

    // A pulled running release: the status is set every time, the window
    // shown for the first finding only.
    auto list = releases.list("0.1.6", 2);
    // Marks the running 0.1.6 pulled with nothing older to go to.
    list["brindlecove"]["pulled"] = {pulled("0.1.6", "It loses drafts.")};
    releases.publish(list);
    // Status is reset to Idle each round, so round 1 proves the check set it again rather than
    // leaving it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        set_status(flow.app(), status::Idle{});
        check_task(flow.app(), Asked::No);
        EXPECT_EQ(flow.state_name(), "pulled-nothing");
        // Window only in round 0, though the status is set in both.
        EXPECT_EQ(flow.update_window().has_value(), round == 0);
        close_window();
    }
}

// A version that could not start here, or whose install was refused in this run, is not offered
// (nor gone back to) by a check the user did not ask for: the window's sentence saying why stays,
// and nothing is announced. A check the user asks for offers it; one that could not start says so.
TEST(UpdateCheckTest, TheScheduleDoesNotOfferAVersionThatFailedHereAnAskedCheckDoes) {
    // failed_here writes an install record naming 0.1.7 as failed; refused marks it refused in
    // memory; go_back runs the pulled variant instead.
    struct Case {
        const char* what;
        bool failed_here;
        bool refused;
        bool go_back = false;  // the running 0.1.6 is pulled and the list goes back to 0.1.5
    };
    // Each case uses a new server and app.
    for (const Case c :
         {Case{"could not start here", true, false},
          Case{"refused before its swap in this run", false, true},
          Case{"a go-back refused before its swap in this run", false, true, true}}) {
        SCOPED_TRACE(c.what);
        Releases releases;
        FlowApp flow(FlowOptions::served_by(releases.server.base()));
        // installed is the folder the updater installs into; the failed_here case writes its
        // install record beside it.
        const fs::path installed = flow.use_real_updater();
        ASSERT_TRUE(flow.start());
        // The go-back case lists 0.1.5 and pulls the running 0.1.6, with 0.1.5 already refused
        // this run.
        if (c.go_back) {
            auto list = releases.list("0.1.5");
            list["brindlecove"]["pulled"] = {pulled("0.1.6", "It loses drafts.")};
            releases.publish(list);
            flow.updates()->refused.set({"0.1.5"});
            // A background check must keep this notice, start no go-back and open no window.
            const UpdateStatus notice = status::GoBackFailed{
                "0.1.6", "0.1.5", "It loses drafts.", "it could not be installed (the reason)."};
            set_status(flow.app(), notice);
            check_task(flow.app(), Asked::No);
            EXPECT_EQ(flow.updates()->status.get(), notice);
            EXPECT_FALSE(flow.updates()->going_back.get()) << "the go-back started again";
            EXPECT_FALSE(flow.update_window());
            // A check the user asks for goes back again, like the first go-back of
            // APulledReleaseGoesBackToTheListedOneAndRestartsOnIt.
            continue;
        }
        releases.publish(releases.list("0.1.7"));
        if (c.failed_here) {
            // Record naming 0.1.7 as failed with a reason, written where the install transaction
            // keeps its record, so the check reads it from disk.
            fw::InstallRecord record;
            record.failed["0.1.7"] = "it could not start";
            const fs::path folder = fw::UpdateTransaction(installed).record_folder();
            fs::create_directories(folder);
            test::write_all(folder / fw::kInstallRecordFile, fw::install_record_text(record));
        }
        // Marks 0.1.7 refused in the record for this run only.
        if (c.refused) flow.updates()->refused.set({"0.1.7"});
        // Notice of the earlier failure; a background check must leave this exact status and store
        // no offer.
        const UpdateStatus notice =
            status::Failed{"0.1.7", "0.1.6", "It could not be installed (the reason)."};
        set_status(flow.app(), notice);

        check_task(flow.app(), Asked::No);
        EXPECT_EQ(flow.updates()->status.get(), notice);
        EXPECT_FALSE(flow.updates()->offer.get().has_value());
        EXPECT_FALSE(flow.update_window());

        // An asked check offers 0.1.7 all the same.
        check_task(flow.app(), Asked::Yes);
        ASSERT_EQ(flow.state_name(), "ready");
        // Only a version that could not start here carries a "before" text; a refused one gets an
        // empty one.
        EXPECT_EQ(flow.status().value("before", ""),
                  c.failed_here ? could_not_start_before_text("0.1.7") : "");
        ASSERT_TRUE(flow.updates()->offer.get().has_value());
        EXPECT_EQ(flow.updates()->offer.get()->version, "0.1.7");
    }
}

// A list's sequence and channel label, the key signing it (Unsigned serves no .sig), the reason
// expected in the failure (null when accepted) and the stable sequence stored afterwards.
struct TrustCase {
    const char* name;
    std::uint64_t list_sequence;
    const char* list_channel;
    enum { Release, Other, Unsigned } signature;
    const char* reason;  // nullptr: accepted
    std::uint64_t stored_after;
};

TEST(UpdateCheckTest, AListThatDoesNotVerifyIsNotBelievedAndStoresNothing) {
    // Stored stable is 5: sequence 4 is rejected as older, 5 is accepted with nothing to store, 9
    // is accepted and stored. A list labelled beta is rejected as not stable even though 9 is
    // below beta's 11. beta stays 11 in every row.
    const TrustCase cases[] = {
        {"an older list replayed", 4, "stable", TrustCase::Release,
         "it is an older list (4, already saw 5)", 5},
        {"a list for the other channel", 9, "beta", TrustCase::Release,
         "it is not the stable channel", 5},
        {"a list signed with another key", 9, "stable", TrustCase::Other,
         "the signature does not match the file", 5},
        {"a list without a signature", 9, "stable", TrustCase::Unsigned, "it is not signed", 5},
        {"the same sequence again", 5, "stable", TrustCase::Release, nullptr, 5},
        {"a newer list", 9, "stable", TrustCase::Release, nullptr, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Releases releases;
        FlowApp flow(FlowOptions::served_by(releases.server.base()));
        flow.use_real_updater();
        ASSERT_TRUE(flow.start());
        // Stored sequences are set before the check; beta's 11 shows that only the stable entry
        // can move.
        ASSERT_TRUE(change_update_file(flow.data_dir(), [](UpdateFile& file) {
            file.sequence = {{"stable", 5}, {"beta", 11}};
        }));
        // The list is served straight at /app-stable.json instead of through publish, so each row
        // chooses its own signature file; list() still serves the installer.
        const std::string list = releases.list("0.1.7", c.list_sequence, c.list_channel).dump();
        releases.server.put("/app-stable.json", list);
        if (c.signature != TrustCase::Unsigned) {
            const auto& key =
                c.signature == TrustCase::Release ? ReleaseKey::get() : testing::other_key();
            // The signature covers the exact served text, so the same dumped string is both served
            // and signed.
            releases.server.put("/app-stable.json.sig", key.sign(list));
        }

        check_task(flow.app(), Asked::Yes);

        const UpdateFile file = flow.file();
        EXPECT_EQ(file.sequence,
                  (std::map<std::string, std::uint64_t>{{"stable", c.stored_after}, {"beta", 11}}));
        ASSERT_TRUE(file.last_check);
        // A rejected list leaves the failure status, no offer and no installer request.
        if (c.reason) {
            const std::string message = std::string("The release place could not be verified (") +
                                        c.reason + "), so nothing was offered.";
            EXPECT_FALSE(file.last_check->ok);
            EXPECT_EQ(file.last_check->line, message);
            EXPECT_EQ(flow.updates()->status.get(),
                      UpdateStatus(status::Failed{"", "0.1.6", message}));
            EXPECT_FALSE(flow.updates()->offer.get());
            // No request for the installer shows the check stopped before any download.
            EXPECT_EQ(releases.server.requests("/installers/0.1.7.tar.gz"), 0);
        } else {
            EXPECT_TRUE(file.last_check->ok);
            EXPECT_EQ(flow.state_name(), "ready");
        }
    }
}

TEST(UpdateCheckTest, WithoutAReleaseKeyAnAskedCheckEndsAtOnce) {
    Releases releases;
    // Built without a release key.
    FlowApp flow(FlowOptions::served_by(releases.server.base()).with_pubkey(""));
    ASSERT_TRUE(flow.start());
    releases.publish(releases.list("0.1.7"));

    // An asked check fails at once with the message below.
    check_task(flow.app(), Asked::Yes);

    const std::string message = "this Brindlecove has no release key built in";
    EXPECT_EQ(flow.updates()->status.get(), UpdateStatus(status::Failed{"", "0.1.6", message}));
    ASSERT_TRUE(flow.file().last_check);
    EXPECT_EQ(flow.file().last_check->line, message);
    // No list request was made, so the check ended before reading the server.
    EXPECT_EQ(releases.server.requests("/app-stable.json"), 0);
}

TEST(UpdateCheckTest, APulledReleaseGoesBackToTheListedOneAndRestartsOnIt) {
    Releases releases;
    FlowApp flow(FlowOptions::served_by(releases.server.base()));
    const auto installed = flow.use_real_updater();
    ASSERT_TRUE(flow.start());
    auto list = releases.list("0.1.5");
    list["brindlecove"]["pulled"] = {pulled("0.1.6", "It loses drafts.")};
    releases.publish(list);

    // A background check on a list that pulls 0.1.6 and lists 0.1.5 starts a go-back with a
    // ten-second notice and no offer.
    check_task(flow.app(), Asked::No);
    EXPECT_EQ(
        flow.status(),
        fw::Json::parse(R"({"state":"going-back","from":"0.1.6","to":"0.1.5",)"
                        R"("why":"It loses drafts.","sessions":0,"waiting":false,"secs":10})"));
    // The window is shown without the focus, as for a new release.
    ASSERT_TRUE(flow.update_window());
    EXPECT_FALSE(flow.update_window()->focused);
    EXPECT_FALSE(flow.updates()->offer.get()) << "a go-back is no offer";

    // A check the user asks for meanwhile finds the same go-back under way:
    // it shows it, with the focus, and starts no second one.
    const auto going_back = flow.updates()->status.get();
    // Closed first, so a window seen after the asked check was shown by it.
    ASSERT_TRUE(flow.app().headless_window("update")->close());
    check_task(flow.app(), Asked::Yes);
    flow.app().flush();
    // An unchanged status, countdown included, shows no second go-back started.
    EXPECT_EQ(flow.updates()->status.get(), going_back);
    ASSERT_TRUE(flow.update_window());
    EXPECT_TRUE(flow.update_window()->focused);

    // Ten seconds of notice on the application clock, then the install.
    for (std::uint64_t pass = 1; pass <= 10; ++pass) {
        // Each pass waits until the app has begun its pass-th sleep before moving one second, so
        // no tick is skipped; ten passes use up secs 10.
        ASSERT_TRUE(flow.clock().wait_for_sleeps(pass));
        flow.clock().advance(1s);
    }
    // The install and restart follow the countdown, so the restart is polled for.
    ASSERT_TRUE(wait_until([&] { return flow.app().restarts() == 1; }));
    EXPECT_EQ(testing::fs::exists(installed / "brindlecove-desktop"), true);
    // release.txt in the install folder names the version now installed.
    std::ifstream marker(installed / "release.txt");
    std::string installed_version;
    marker >> installed_version;
    EXPECT_EQ(installed_version, "0.1.5");
    // The file keeps the go-back: from, to and why.
    EXPECT_EQ(flow.file().went_back, (GoBack{"0.1.6", "0.1.5", "It loses drafts."}));
    // The service must be quitting, so it was stopped before the install.
    EXPECT_TRUE(flow.quitting()) << "the service was not stopped before the install";
}

}  // namespace
}  // namespace bc::update
