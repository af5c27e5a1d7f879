// The update window and "Later" (update_later), called through the command
// bridge from window "update" as the page calls them.
#include "update/window.h"

#include <gtest/gtest.h>

#include "integration/update_flow/flow_fixture.h"
#include "shell/pages.h"

namespace bc::update {
namespace {

using testing::FlowApp;

// An offer whose address is never fetched in these tests.
const Release kOffer{"0.1.7", "https://dist.invalid/0.1.7.tar.gz", {}, "c2lnbmF0dXJl"};
// The ready status kept with kOffer; Later goes back to it when both are stored.
const status::Ready kReady{"0.1.7", "0.1.6", "stable", "", "", {}, {}, ""};

TEST(UpdateWindowTest, IsCreatedOnceAndTakesTheFocusOnlyWhenAsked) {
    FlowApp flow;
    ASSERT_TRUE(flow.start());

    // Keep on a new window creates it visible but unfocused.
    show_update_window(flow.app(), Focus::Keep);
    auto window = flow.update_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title, "Brindlecove update");
    // One page load, update.html with no parameters; the history size below shows that showing it
    // again does not reload.
    EXPECT_EQ(window->history,
              std::vector<std::string>{shell::page_url("update.html", fw::Json::object())});
    EXPECT_EQ(window->width, 420);
    EXPECT_EQ(window->height, 300);
    EXPECT_FALSE(window->resizable);
    EXPECT_TRUE(window->centered);
    EXPECT_TRUE(window->menu_hidden);
    EXPECT_TRUE(window->visible);
    EXPECT_FALSE(window->focused) << "created without focus, it took the focus";

    // Hidden and unfocused: shown again without focus, then with it; the
    // page is neither reloaded nor replaced.
    auto headless = flow.app().headless_window(shell::kUpdateWindow);
    // Hidden, it is shown again first with Keep, then with Take.
    ASSERT_TRUE(headless->hide());
    show_update_window(flow.app(), Focus::Keep);
    EXPECT_TRUE(flow.update_window()->visible);
    EXPECT_FALSE(flow.update_window()->focused);
    show_update_window(flow.app(), Focus::Take);
    EXPECT_TRUE(flow.update_window()->focused);
    EXPECT_EQ(flow.update_window()->history.size(), 1u);
    // The same headless window object, so no second window was made.
    EXPECT_EQ(flow.app().headless_window(shell::kUpdateWindow), headless) << "a second window";

    // Closed, it is made anew, this time focused from the start.
    ASSERT_TRUE(headless->close());
    // After a close, Take makes a new window focused from the start.
    show_update_window(flow.app(), Focus::Take);
    ASSERT_TRUE(flow.update_window());
    EXPECT_TRUE(flow.update_window()->focused);
}

// Status before Later, whether an offer and its ready status are stored, and the status expected
// after.
struct LaterCase {
    const char* name;
    UpdateStatus before;
    bool offered;
    bool offer_status;
    UpdateStatus after;
};

TEST(UpdateWindowTest, LaterRestoresTheOfferOrIdleKeepsGoingBackAndClosesTheWindow) {
    const status::GoingBack going_back{"0.1.6", "0.1.5", "broken", 2, false, 7};
    const status::Failed check_failed{"", "0.1.6", "could not read the stable channel: x"};
    const status::Failed download_failed{"0.1.7", "0.1.6", "The download did not finish (x)."};
    // With both an offer and its ready status stored, Later returns to that ready status whatever
    // came before; a going-back status stays as it is. If either the offer or the ready status is
    // missing, the result is Idle: "offer without its ready status" has the offer but no
    // offer_status, so it ends Idle.
    const LaterCase cases[] = {
        {"downloading", status::Downloading{"0.1.7", 10, 100}, true, true, kReady},
        {"restart", status::Restart{"0.1.7", 1}, true, true, kReady},
        {"ready", kReady, true, true, kReady},
        {"failed check without an offer", check_failed, false, true, status::Idle{}},
        {"failed download with the offer", download_failed, true, true, kReady},
        {"offer without its ready status", download_failed, true, false, status::Idle{}},
        {"newest", status::Newest{"0.1.6"}, false, false, status::Idle{}},
        {"going back", going_back, true, true, going_back},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowApp flow;
        ASSERT_TRUE(flow.start());
        auto record = flow.updates();
        if (c.offered) record->offer.set(kOffer);
        if (c.offer_status) record->offer_status.set(UpdateStatus(kReady));
        // A kept installer, checked afterwards to show Later leaves it.
        record->download.set(std::vector<std::uint8_t>{1, 2, 3});
        set_status(*record, c.before);
        show_update_window(flow.app(), Focus::Take);

        // Pressed through the bridge as the page would; success replies null.
        const fw::BridgeReply reply = flow.press("update_later");
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_TRUE(reply.value.is_null());
        // flush runs before checking that the window closed.
        flow.app().flush();
        EXPECT_EQ(record->status.get(), c.after);
        EXPECT_FALSE(flow.update_window()) << "the window is still open";
        // Nothing else moves: the offer and a kept installer stay.
        EXPECT_EQ(record->offer.get().has_value(), c.offered);
        EXPECT_EQ(record->download.get(), (std::vector<std::uint8_t>{1, 2, 3}));
    }
}

TEST(UpdateWindowTest, DismissingWentBackRemovesItFromTheFileForGood) {
    FlowApp flow;
    ASSERT_TRUE(flow.start());
    ASSERT_TRUE(change_update_file(flow.data_dir(), [](UpdateFile& file) {
        file.went_back = GoBack{"0.1.7", "0.1.6", "it lost data"};
        // check_asked is set as well, to show the file is rewritten with only went_back removed.
        file.check_asked = 4;
    }));
    set_status(flow.app(), status::WentBack{"0.1.7", "0.1.6", "it lost data"});

    // Later on WentBack returns to idle and deletes went_back from the stored file.
    ASSERT_TRUE(flow.press("update_later").ok);
    EXPECT_EQ(flow.state_name(), "idle");
    const UpdateFile file = flow.file();
    EXPECT_FALSE(file.went_back);
    EXPECT_EQ(file.check_asked, 4u) << "the rest of the file was not kept";
}

TEST(UpdateWindowTest, OfferedVersionIsTheOfferedReleasesVersionText) {
    FlowApp flow;
    ASSERT_TRUE(flow.start());
    EXPECT_EQ(offered_version(flow.app()), std::nullopt);
    // The version text is returned as stored, prefix and build suffix included; nullopt with no
    // offer.
    flow.updates()->offer.set(Release{"v0.1.7+build", "", {}, ""});
    EXPECT_EQ(offered_version(flow.app()), "v0.1.7+build");
}

}  // namespace
}  // namespace bc::update
