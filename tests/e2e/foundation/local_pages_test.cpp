// Local pages in the real engine: served from the embedded set under the
// content security policy with their build-time script hashes.
#include <gtest/gtest.h>

#include "harness.h"

namespace bc::e2e {
namespace {

bool showing(const AppUnderTest& app, const std::string& url) {
    auto page = app.eval("main", "return [document.readyState, location.href];");
    return page && *page == Json::array({"complete", url});
}

// Leads the window to `url` from its page. The program may still be showing
// its splash again (its navigation is posted, so it can land after ours and
// cancel it); a page taken away like that is asked for once more.
bool go_to(const AppUnderTest& app, const std::string& url) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!app.eval("main", "location.href = " + Json(url).dump() + "; return 1;")) continue;
        if (wait_until([&] { return showing(app, url); }, 8s)) return true;
    }
    return false;
}

TEST(LocalPagesTest, AnInlineScriptThatDiffersFromItsHashDoesNotRun) {
    Desktop desktop;
    AppUnderTest app(desktop, with_env({{"BRINDLECOVE_STANDIN_FOUND", "all"},
                                        {"BRINDLECOVE_STANDIN_PORT_LINE", "never"}}));

    // The first service start shows the splash again (before it makes the
    // logs folder); after that the window is ours.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(app.data_dir() / "logs"); }, 30s));
    ASSERT_TRUE(wait_until([&] { return showing(app, "app://pages.invalid/index.html#{}"); }));
    std::this_thread::sleep_for(500ms);

    // The real page runs its script: the quit page fills its text line.
    const std::string real = "app://pages.invalid/quit.html#{%22sessions%22:3}";
    ASSERT_TRUE(go_to(app, real));
    ASSERT_TRUE(wait_until([&] {
        auto text = app.eval(
            "main",
            "return document.getElementById('b') && document.getElementById('b').textContent;");
        return text && text->is_string() &&
               text->get<std::string>().rfind("3 sessions keep running", 0) == 0;
    }));

    // The same page with its script changed: the page arrives, its script
    // does not run.
    ASSERT_TRUE(
        app.probe(Json{{"op", "override_page"},
                       {"path", "/quit.html"},
                       {"body",
                        "<!doctype html><p id=\"x\">not run</p>"
                        "<script type=\"module\">document.getElementById('x').textContent = 'ran!';"
                        "</script>"}}));
    const std::string changed = "app://pages.invalid/quit";
    // go_to waits for the load to complete, and a module script runs before that.
    ASSERT_TRUE(go_to(app, changed));
    EXPECT_EQ(app.eval("main", "return document.getElementById('x').textContent;")
                  .value_or(Json())
                  .dump(),
              "\"not run\"");
}

TEST(LocalPagesTest, UnknownPathsServeTheSplashWithItsKit) {
    Desktop desktop;
    AppUnderTest app(desktop, with_env({{"BRINDLECOVE_STANDIN_FOUND", "all"},
                                        {"BRINDLECOVE_STANDIN_PORT_LINE", "never"}}));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(app.data_dir() / "logs"); }, 30s));
    ASSERT_TRUE(wait_until([&] { return showing(app, "app://pages.invalid/index.html#{}"); }));
    std::this_thread::sleep_for(500ms);
    const std::string unknown = "app://pages.invalid/nothing-here";
    ASSERT_TRUE(go_to(app, unknown));
    // The splash's module script ran (its icons are in place) under the policy.
    ASSERT_TRUE(wait_until([&] {
        auto icons = app.eval("main", "return document.querySelectorAll('#splash svg').length;");
        return icons && icons->is_number() && icons->get<int>() >= 2;
    }));
    EXPECT_EQ(*app.eval("main", "return document.title;"), "Brindlecove");
}

}  // namespace
}  // namespace bc::e2e
