/*
 * Drives the application menu through the fake desktop app. SetUp starts the app, and choose()
 * sends menu ids as if the user clicked them. Results are read back from the shared tray state,
 * whose zoom is read under its mutex, and from the main window's record of zoom, scripts, events,
 * visibility and focus. The tests cover the menu layout, zoom stepping between 0.5 and 3.0,
 * history scripts, Go navigation, ids that must be ignored, quitting and the global shortcut
 * toggle.
 */
#include "tray/app_menu.h"

#include <gtest/gtest.h>

#include "fakes/desktop_app.h"

namespace bc::tray {
namespace {

using fw::MenuEntry;

class AppMenuTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_desktop.start()); }

    // Sends the same id `times` times in a row, one click each.
    void choose(const std::string& id, int times = 1) {
        for (int i = 0; i < times; ++i) m_desktop.app().choose_app_menu_item(id);
    }
    double stored_zoom() {
        auto state = m_desktop.tray_state();
        // The tray state is shared with the app, so zoom is read under its mutex.
        std::lock_guard lock(state->mutex);
        return state->zoom;
    }
    double view_zoom() { return m_desktop.main()->record().zoom; }

    test::DesktopApp m_desktop;
};

TEST_F(AppMenuTest, HasFiveSubmenusWithTheirEntries) {
    auto menu = m_desktop.app().app_menu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->size(), 5u);
    std::vector<std::string> labels;
    for (const auto& submenu : *menu) {
        EXPECT_EQ(submenu.kind, MenuEntry::Kind::Submenu);
        labels.push_back(submenu.label);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Brindlecove", "Edit", "View", "Go", "Window"}));

    const auto& app = (*menu)[0].children;
    ASSERT_EQ(app.size(), 3u);
    EXPECT_EQ(app[0].kind, MenuEntry::Kind::Predefined);
    EXPECT_EQ(app[0].stock, MenuEntry::Stock::About);
    EXPECT_EQ(app[0].label, "About Brindlecove");
    EXPECT_EQ(app[2].id, "quit");
    EXPECT_EQ(app[2].accelerator, "CmdOrCtrl+Q");

    std::vector<MenuEntry::Stock> edit;
    for (const auto& e : (*menu)[1].children)
        if (e.kind == MenuEntry::Kind::Predefined) edit.push_back(e.stock);
    using S = MenuEntry::Stock;
    EXPECT_EQ(edit, (std::vector<S>{S::Undo, S::Redo, S::Cut, S::Copy, S::Paste, S::SelectAll}));
    EXPECT_EQ((*menu)[1].children[2].kind, MenuEntry::Kind::Separator);

    std::vector<std::string> view;
    for (const auto& e : (*menu)[2].children)
        view.push_back(e.id + "|" + e.label + "|" + e.accelerator);
    EXPECT_EQ(view, (std::vector<std::string>{
                        "reload|Reload|CmdOrCtrl+R", "back|Back|Alt+Left",
                        "forward|Forward|Alt+Right", "||", "zoom-reset|Actual Size|CmdOrCtrl+0",
                        "zoom-in|Zoom In|CmdOrCtrl+=", "zoom-out|Zoom Out|CmdOrCtrl+-"}));
    std::vector<std::string> go;
    for (const auto& e : (*menu)[3].children)
        go.push_back(e.id + "|" + e.label + "|" + e.accelerator);
    EXPECT_EQ(go, (std::vector<std::string>{
                      "go-queue|Needs you|CmdOrCtrl+1", "go-sessions|Sessions|CmdOrCtrl+2",
                      "go-changes|Changes|CmdOrCtrl+3", "go-files|Files|CmdOrCtrl+4"}));
    const auto& window = (*menu)[4].children;
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(window[0].stock, S::Minimize);
    EXPECT_EQ(window[1].stock, S::CloseWindow);
    EXPECT_TRUE(m_desktop.main()->record().menu_hidden);
}

// Each zoom-in multiplies by 1.1. Eleven steps give 1.1^11 ≈ 2.8531, and a twelfth (about 3.14) is
// clamped to 3.0, where further steps stay. One zoom-out from 3.0 then gives 3.0 / 1.1 ≈ 2.7273.
TEST_F(AppMenuTest, ElevenZoomInStepsAndTheClamp) {
    choose("zoom-in");
    EXPECT_EQ(stored_zoom(), 1.1);
    choose("zoom-in", 10);
    EXPECT_EQ(stored_zoom(), 2.853116706110003);
    EXPECT_EQ(view_zoom(), 2.853116706110003);
    choose("zoom-in");
    EXPECT_EQ(stored_zoom(), 3.0);
    choose("zoom-in", 3);
    EXPECT_EQ(view_zoom(), 3.0);
    choose("zoom-out");
    EXPECT_EQ(stored_zoom(), 2.727272727272727);
    EXPECT_EQ(view_zoom(), 2.727272727272727);
    choose("zoom-reset");
    EXPECT_EQ(stored_zoom(), 1.0);
    EXPECT_EQ(view_zoom(), 1.0);
}

// Each zoom-out scales by 1/1.1. Seven steps give about 0.5132, and an eighth (about 0.4665) is
// floored at 0.5. One zoom-in from 0.5 then gives 0.55.
TEST_F(AppMenuTest, SevenZoomOutStepsAndTheFloor) {
    choose("zoom-out");
    EXPECT_EQ(stored_zoom(), 0.9090909090909091);
    choose("zoom-out", 6);
    EXPECT_EQ(stored_zoom(), 0.5131581182307067);
    choose("zoom-out");
    EXPECT_EQ(stored_zoom(), 0.5);
    choose("zoom-out", 2);
    EXPECT_EQ(view_zoom(), 0.5);
    choose("zoom-in");
    EXPECT_EQ(stored_zoom(), 0.55);
    EXPECT_EQ(view_zoom(), 0.55);
}

TEST(ZoomRule, InThenOutIsExactlyOneAndResetIgnoresTheFactor) {
    // A step in followed by a step out lands on exactly 1.0, so repeated pairs do not drift.
    // kZoomReset gives 1.0 whatever the current zoom is.
    EXPECT_EQ(next_zoom(next_zoom(1.0, ZOOM_STEP), kZoomOutFactor), 1.0);
    EXPECT_EQ(next_zoom(2.5, kZoomReset), 1.0);
    EXPECT_EQ(next_zoom(0.5, kZoomReset), 1.0);
}

TEST_F(AppMenuTest, ScriptsForHistoryAndReload) {
    choose("back");
    choose("forward");
    choose("reload");
    // Each entry runs one script in the window, recorded in the order the entries were chosen.
    EXPECT_EQ(
        m_desktop.main()->record().scripts,
        (std::vector<std::string>{"history.back()", "history.forward()", "location.reload()"}));
}

TEST_F(AppMenuTest, GoEntriesEmitNavigateWithThePageOnly) {
    m_desktop.main()->hide();
    // Registers a "navigate" listener so that the emitted events show up in the window's record.
    m_desktop.main()->listeners().listen("navigate");
    for (const char* id : {"go-queue", "go-sessions", "go-changes", "go-files"}) choose(id);
    const auto record = m_desktop.main()->record();
    ASSERT_EQ(record.events.size(), 4u);
    const char* pages[] = {"queue", "sessions", "changes", "files"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(record.events[i].first, "navigate");
        // The payload holds only the page name, compared through its JSON text.
        EXPECT_EQ(record.events[i].second.dump(), fw::Json({{"page", pages[i]}}).dump());
    }
    EXPECT_FALSE(record.visible);  // Go entries do not show the window
    auto state = m_desktop.state();
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->pending_path.has_value());  // and nothing waits for the page
}

TEST_F(AppMenuTest, TrayIdsDoNothing) {
    // Tray ids and near misses differing only in case or a trailing space match no entry, so
    // matching is exact.
    for (const char* id : {"tray-quit", "tray-open", "tray-alerts", "Zoom-In", "zoom-in "})
        choose(id);
    EXPECT_EQ(stored_zoom(), 1.0);
    m_desktop.app().flush();  // an exit is posted to the loop
    // After the flush there is still no exit code, so "tray-quit" posted no exit.
    EXPECT_FALSE(m_desktop.app().exit_code().has_value());
    EXPECT_TRUE(m_desktop.main()->record().scripts.empty());
}

TEST_F(AppMenuTest, QuitQuits) {
    choose("quit");
    EXPECT_EQ(m_desktop.app().wait_for_exit(std::chrono::seconds(5)), 0);
}

TEST_F(AppMenuTest, WithoutAMainWindowEveryEntryIsIgnored) {
    // Once the main window is closed, even "quit" is ignored.
    ASSERT_TRUE(m_desktop.main()->close());
    for (const char* id : {"quit", "zoom-in", "zoom-reset", "back", "go-queue"}) choose(id);
    EXPECT_EQ(stored_zoom(), 1.0);
    m_desktop.app().flush();  // an exit is posted to the loop
    EXPECT_FALSE(m_desktop.app().exit_code().has_value());
}

// A release does nothing. A press hides the window only when it is both visible and focused;
// otherwise the press shows and focuses it.
TEST_F(AppMenuTest, GlobalShortcutTogglesOnPressOnly) {
    auto& app = m_desktop.app();
    // Exactly one global shortcut is registered at start-up.
    ASSERT_EQ(app.shortcuts(), std::vector<std::string>{kGlobalShortcut});
    ASSERT_TRUE(m_desktop.main()->record().focused);
    app.press_shortcut(kGlobalShortcut, fw::ShortcutState::Released);
    EXPECT_TRUE(m_desktop.main()->record().visible);
    app.press_shortcut(kGlobalShortcut, fw::ShortcutState::Pressed);
    EXPECT_FALSE(m_desktop.main()->record().visible);
    app.press_shortcut(kGlobalShortcut, fw::ShortcutState::Pressed);
    EXPECT_TRUE(m_desktop.main()->record().visible);
    EXPECT_TRUE(m_desktop.main()->record().focused);
    // Visible but without the focus: shown and focused, not hidden.
    m_desktop.main()->blur();
    app.press_shortcut(kGlobalShortcut, fw::ShortcutState::Pressed);
    EXPECT_TRUE(m_desktop.main()->record().visible);
    EXPECT_TRUE(m_desktop.main()->record().focused);
}

}  // namespace
}  // namespace bc::tray
