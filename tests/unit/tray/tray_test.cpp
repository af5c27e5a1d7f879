/*
 * Tests the tray icon and its menu on the fake desktop app, with the update subsystem's two
 * actions replaced by recorders that write into UpdateCalls. set_needs stores a count under the
 * state mutex and then calls refresh_tray, which updates the tooltip, the needs label and the
 * window badge. entry() looks up a menu item in a fresh copy of the tray menu, and choose() clicks
 * tray items under kTrayId. Other tests write desktop.json and update.json in the app's folder and
 * check how the tray reads and rewrites them.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/desktop_app.h"
#include "tray/update_hooks.h"
#include "update/record.h"

namespace bc::tray {
namespace {

using fw::MenuEntry;

// The update subsystem's two calls, recorded.
struct UpdateCalls {
    std::vector<bool> checks;          // `asked` of each start_check
    std::vector<bool> update_windows;  // `focus` of each show_update_window
};

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(start()); }

    // If the app fails to start, its error is returned before any actions are installed.
    Result<> start() {
        auto result = m_desktop.start();
        if (!result) return result;
        auto actions = std::make_shared<UpdateActions>();
        // Each lambda captures a copy of the shared pointer, so the recorders and the fixture fill
        // the same vectors.
        actions->start_check = [calls = m_calls](fw::App&, bool asked) {
            calls->checks.push_back(asked);
        };
        actions->show_update_window = [calls = m_calls](fw::App&, bool focus) {
            calls->update_windows.push_back(focus);
        };
        // The recorders are handed to the app, where they replace the update subsystem's real
        // start_check and show_update_window.
        m_desktop.app().manage(actions);
        return {};
    }

    void set_needs(uint32_t needs) {
        {
            auto state = m_desktop.state();
            std::lock_guard lock(state->mutex);
            state->needs = needs;
        }
        refresh_tray(m_desktop.app());
    }

    // Searches the top level and one level of children. On a miss it records a test failure and
    // returns a static default entry.
    const MenuEntry& entry(const std::string& id) {
        // The copy is kept in the member so the returned reference stays valid after this function
        // returns.
        m_menu = m_desktop.tray().menu;
        for (const auto& top : m_menu) {
            if (top.id == id) return top;
            for (const auto& child : top.children)
                if (child.id == id) return child;
        }
        ADD_FAILURE() << "no entry " << id;
        static MenuEntry none;
        return none;
    }

    void choose(const std::string& id) { m_desktop.app().choose_tray_item(kTrayId, id); }

    test::DesktopApp m_desktop;
    std::shared_ptr<UpdateCalls> m_calls = std::make_shared<UpdateCalls>();
    fw::Menu m_menu;
};

TEST_F(TrayTest, StartsWithNineEntriesInOrder) {
    const auto record = m_desktop.tray();
    EXPECT_EQ(record.tooltip, "Brindlecove: nothing needs you");
    EXPECT_FALSE(record.menu_on_left_click);
    EXPECT_EQ(record.icon_width, 32);
    ASSERT_EQ(record.menu.size(), 9u);
    const std::vector<std::pair<MenuEntry::Kind, std::string>> expected{
        {MenuEntry::Kind::Item, "Open Brindlecove"},
        {MenuEntry::Kind::Item, "Needs you"},
        {MenuEntry::Kind::Separator, ""},
        {MenuEntry::Kind::Check, "Alerts"},
        {MenuEntry::Kind::Item, "Open log folder"},
        {MenuEntry::Kind::Item, "Check for updates"},
        {MenuEntry::Kind::Submenu, "Channel: Stable"},
        {MenuEntry::Kind::Separator, ""},
        {MenuEntry::Kind::Item, "Quit Brindlecove"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(record.menu[i].kind, expected[i].first) << i;
        EXPECT_EQ(record.menu[i].label, expected[i].second) << i;
        EXPECT_TRUE(record.menu[i].enabled) << i;
    }
    // Index 3 is the Alerts check, which starts checked.
    EXPECT_TRUE(record.menu[3].checked);  // alerts on
    EXPECT_EQ(record.menu[8].id, "tray-quit");
    EXPECT_EQ(record.menu[8].accelerator, "CmdOrCtrl+Q");
    const auto& channels = record.menu[6].children;
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].id, "tray-channel-stable");
    EXPECT_TRUE(channels[0].checked);
    EXPECT_EQ(channels[1].id, "tray-channel-beta");
    EXPECT_FALSE(channels[1].checked);
}

TEST_F(TrayTest, TooltipNeedsLabelAndBadgeFollowTheCount) {
    struct Case {
        uint32_t needs;
        const char* tooltip;
        const char* label;
        std::optional<int64_t> badge;
    };
    // The tooltip uses "thing" for 1 and "things" otherwise, and says "nothing" at 0. At 0 the
    // label has no count and the badge is cleared.
    for (const Case& c : {Case{12, "Brindlecove: 12 things need you", "Needs you (12)", 12},
                          Case{1, "Brindlecove: 1 thing needs you", "Needs you (1)", 1},
                          Case{0, "Brindlecove: nothing needs you", "Needs you", std::nullopt}}) {
        set_needs(c.needs);
        EXPECT_EQ(m_desktop.tray().tooltip, c.tooltip);
        EXPECT_EQ(entry("tray-needs").label, c.label);
        EXPECT_EQ(m_desktop.main()->record().badge, c.badge) << c.needs;
    }
}

// With no offer, the update item starts a check with asked = true. Once an offer is set and the
// tray refreshed, the label names the version and the item opens the update window with focus =
// true, without a second check.
TEST_F(TrayTest, UpdateItemChecksOrOpensTheOffer) {
    choose("tray-update");
    EXPECT_EQ(m_calls->checks, std::vector<bool>{true});
    EXPECT_TRUE(m_calls->update_windows.empty());

    // Only the version string shows up in the label.
    update::updates(m_desktop.app())->offer.set(update::Release{"0.1.7", "", {}, ""});
    refresh_tray(m_desktop.app());
    EXPECT_EQ(entry("tray-update").label, "Update to 0.1.7\u2026");
    choose("tray-update");
    EXPECT_EQ(m_calls->update_windows, std::vector<bool>{true});
    EXPECT_EQ(m_calls->checks.size(), 1u);
}

// Each toggle writes alerts_off to desktop.json and moves the check mark, and the shared tray
// state follows it.
TEST_F(TrayTest, AlertsToggleWritesTheSettingAndMovesTheCheckMark) {
    choose("tray-alerts");
    EXPECT_EQ(nlohmann::json::parse(m_desktop.read("desktop.json"))["alerts_off"], true);
    EXPECT_FALSE(entry("tray-alerts").checked);
    choose("tray-alerts");
    EXPECT_EQ(nlohmann::json::parse(m_desktop.read("desktop.json"))["alerts_off"], false);
    EXPECT_TRUE(entry("tray-alerts").checked);
    auto state = m_desktop.tray_state();
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->alerts_off);
}

// Switching to beta rewrites update.json with the new channel while keeping checkAsked and unknown
// keys. It sets seen to {"beta", 7}, clears the offer, asks for one check and relabels the items.
TEST_F(TrayTest, ChannelSwitchWritesTheRecordDropsTheOfferAndAsksForACheck) {
    m_desktop.write("update.json", R"({"channel": "stable", "checkAsked": 7, "custom": [1]})");
    auto record = update::updates(m_desktop.app());
    record->offer.set(update::Release{"0.1.7", "", {}, ""});
    refresh_tray(m_desktop.app());

    choose("tray-channel-beta");
    const auto stored = update::load_update_file(m_desktop.dir());
    EXPECT_EQ(stored.channel, "beta");
    EXPECT_EQ(stored.check_asked, 7u);
    EXPECT_EQ(stored.other.count("custom"), 1u);  // other keys survive
    EXPECT_EQ(record->seen.get(), (update::Seen{"beta", 7}));
    EXPECT_FALSE(record->offer.get().has_value());
    EXPECT_EQ(m_calls->checks, std::vector<bool>{true});
    EXPECT_EQ(entry("tray-update").label, "Check for updates");
    EXPECT_EQ(m_desktop.tray().menu[6].label, "Channel: Beta");
    EXPECT_TRUE(entry("tray-channel-beta").checked);
    EXPECT_FALSE(entry("tray-channel-stable").checked);
}

// Choosing the channel already stored writes no file, starts no check and leaves the menu_builds
// count unchanged, so the menu is not rebuilt.
TEST_F(TrayTest, ChoosingTheStoredChannelChangesNothing) {
    const auto builds = m_desktop.tray().menu_builds;
    choose("tray-channel-stable");  // no file: the default record says stable
    EXPECT_FALSE(m_desktop.exists("update.json"));
    EXPECT_TRUE(m_calls->checks.empty());
    EXPECT_EQ(m_desktop.tray().menu_builds, builds);

    m_desktop.write("update.json", "{\"channel\": \"beta\"}\n");
    choose("tray-channel-beta");
    // A stored beta file is left byte for byte, and seen keeps its default value.
    EXPECT_EQ(m_desktop.read("update.json"), "{\"channel\": \"beta\"}\n");
    EXPECT_TRUE(m_calls->checks.empty());
    EXPECT_EQ(update::updates(m_desktop.app())->seen.get(), update::Seen{});
}

// Only the exact value "beta" reads as Beta; any other channel shows as Stable.
TEST_F(TrayTest, AnyStoredChannelButBetaShowsAsStable) {
    m_desktop.write("update.json", R"({"channel": "nightly"})");
    refresh_tray(m_desktop.app());
    EXPECT_EQ(m_desktop.tray().menu[6].label, "Channel: Stable");
    m_desktop.write("update.json", R"({"channel": "beta"})");
    refresh_tray(m_desktop.app());
    EXPECT_EQ(m_desktop.tray().menu[6].label, "Channel: Beta");
}

// "Needs you" shows the window and leaves "/queue" pending for the page. "Open" shows and focuses
// the window.
TEST_F(TrayTest, NeedsYouGoesToTheQueueAndOpenShowsTheWindow) {
    m_desktop.main()->hide();
    choose("tray-needs");
    EXPECT_TRUE(m_desktop.main()->record().visible);
    {
        auto state = m_desktop.state();
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->pending_path, "/queue");  // the page is not ready yet
    }
    m_desktop.main()->hide();
    choose("tray-open");
    EXPECT_TRUE(m_desktop.main()->record().visible);
    EXPECT_TRUE(m_desktop.main()->record().focused);
}

TEST_F(TrayTest, LogsAndQuit) {
    choose("tray-logs");
    // The logs item opens the "logs" folder inside the app's folder.
    EXPECT_EQ(m_desktop.app().opened(),
              std::vector<std::string>{(m_desktop.dir() / "logs").string()});
    choose("tray-quit");
    EXPECT_EQ(m_desktop.app().wait_for_exit(std::chrono::seconds(5)), 0);
}

TEST_F(TrayTest, IdsOfTheApplicationMenuDoNothingHere) {
    m_desktop.main()->hide();
    // Application-menu ids, the empty id and the bare "tray-" prefix match no tray entry.
    for (const char* id : {"quit", "reload", "zoom-in", "go-queue", "", "tray-"}) choose(id);
    const auto window = m_desktop.main()->record();
    EXPECT_FALSE(window.visible);
    EXPECT_TRUE(window.scripts.empty());
    EXPECT_EQ(window.zoom, 1.0);
    m_desktop.app().flush();  // an exit is posted to the loop
    EXPECT_FALSE(m_desktop.app().exit_code().has_value());
    EXPECT_TRUE(m_calls->checks.empty());
}

// Presses, other buttons, double clicks and hover events do not change the hidden window. Only a
// left-button release shows it.
TEST_F(TrayTest, OnlyTheReleaseOfALeftClickShowsTheWindow) {
    using E = fw::TrayIconEvent;
    m_desktop.main()->hide();
    for (const E& ignored : {E{E::Kind::Click, E::Button::Left, E::ButtonState::Down},
                             E{E::Kind::Click, E::Button::Right, E::ButtonState::Up},
                             E{E::Kind::Click, E::Button::Middle, E::ButtonState::Up},
                             E{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up},
                             E{E::Kind::Enter}, E{E::Kind::Move}, E{E::Kind::Leave}}) {
        m_desktop.app().tray_icon_event(kTrayId, ignored);
        EXPECT_FALSE(m_desktop.main()->record().visible);
    }
    m_desktop.app().tray_icon_event(kTrayId,
                                    E{E::Kind::Click, E::Button::Left, E::ButtonState::Up});
    EXPECT_TRUE(m_desktop.main()->record().visible);
}

TEST(TrayLabels, UpdateAndChannel) {
    EXPECT_EQ(update_item_label(std::nullopt), "Check for updates");
    // The byte sequence is U+2026, the ellipsis, in UTF-8.
    EXPECT_EQ(update_item_label("0.1.7"), "Update to 0.1.7\xE2\x80\xA6");
    EXPECT_EQ(channel_menu_label("beta"), "Channel: Beta");
    // The channel check is case-sensitive, so "Beta" shows as Stable.
    EXPECT_EQ(channel_menu_label("Beta"), "Channel: Stable");
    EXPECT_EQ(channel_menu_label(""), "Channel: Stable");
}

TEST(TrayStart, NoWindowIconEndsStartUp) {
    // Without the window icon, start-up fails with the error "the app icon".
    test::DesktopApp desktop({}, /*with_icon=*/false);
    auto started = desktop.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "the app icon");
}

// When the shortcut cannot be registered, start-up still succeeds. The problem message goes to
// stderr with a "shortcut: " prefix, the tooltip gets a second line with the matching sentence,
// and no shortcut is registered.
TEST(TrayStart, AShortcutThatIsOffPutsItsSentenceInTheTooltip) {
    using Kind = fw::ShortcutProblem::Kind;
    struct Case {
        Kind kind;
        std::string message, sentence;
    };
    for (const Case& c :
         {Case{Kind::Taken, "the key is grabbed",
               "Another app uses Ctrl+Shift+Space, so the shortcut is off."},
          Case{Kind::NotOffered, "the desktop has no shortcuts portal",
               "This desktop does not let apps use Ctrl+Shift+Space, so the shortcut is off."}}) {
        fw::HeadlessOptions options;
        options.shortcut_problem = fw::ShortcutProblem{c.kind, c.message};
        test::DesktopApp desktop(options);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(desktop.start());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "shortcut: " + c.message + "\n");
        EXPECT_EQ(desktop.tray().tooltip, "Brindlecove: nothing needs you\n" + c.sentence);
        EXPECT_TRUE(desktop.app().shortcuts().empty());
    }
}

TEST(TrayStart, AlertsOffFromTheSettingsFileClearsTheCheckMark) {
    test::DesktopApp desktop;
    desktop.write("desktop.json", R"({"alerts_off": true})");
    // An alerts_off setting that is present when the app starts clears the Alerts check mark at
    // index 3.
    ASSERT_TRUE(desktop.start());
    EXPECT_FALSE(desktop.tray().menu[3].checked);
}

}  // namespace
}  // namespace bc::tray
