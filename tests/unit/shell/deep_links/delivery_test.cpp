// Deep links that reach a running application: the deep-link event, the
// second-start callback and the message a second start sends.
#include <gtest/gtest.h>

#include "fakes/desktop_app.h"
#include "framework/second_start.h"

namespace bc::shell {
namespace {

// Each test runs against a started fake desktop application. `SetUp` aborts the test if the
// application cannot start.
class DeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_desktop.start()); }

    // The service's page shows in window "main" and has called `ready`.
    void page_ready() {
        {
            // The state is shared with the application, so it is changed under its mutex. The
            // inner block releases the lock before the window navigates.
            auto state = m_desktop.state();
            std::lock_guard lock(state->mutex);
            state->port = 47113;
            state->page_ready = true;
        }
        // The port here must match `state->port`, so the page counts as the service's own.
        ASSERT_TRUE(m_desktop.main()->navigate("http://127.0.0.1:47113/queue"));
        // Only after this listen call does the main window record "navigate" events, which
        // `navigated_paths` reads.
        m_desktop.main()->listeners().listen("navigate");
    }
    std::vector<std::string> navigated_paths() {
        std::vector<std::string> paths;
        // Event names are ignored, and each payload is compared as its JSON dump, such as
        // {"path":"/me"}.
        for (const auto& [event, payload] : m_desktop.main()->record().events)
            paths.push_back(payload.dump());
        return paths;
    }
    std::optional<std::string> pending() {
        auto state = m_desktop.state();
        std::lock_guard lock(state->mutex);
        // Returns a copy taken under the lock. `std::nullopt` means no link is waiting for the
        // page.
        return state->pending_path;
    }

    test::DesktopApp m_desktop;
};

// A start whose only argument is the link passes both routes: the deep-link event and the
// second-start callback. The same path is navigated twice, and the hidden window is shown and
// focused.
TEST_F(DeliveryTest, ALoneLinkArrivesTwiceThroughEventAndCallback) {
    page_ready();
    m_desktop.main()->hide();
    m_desktop.app().second_start({"/opt/brindlecove", "brindlecove://sessions/abc"}, "/home/u");
    EXPECT_EQ(navigated_paths(), (std::vector<std::string>(2, R"({"path":"/sessions/abc"})")));
    EXPECT_TRUE(m_desktop.main()->record().visible);
    EXPECT_TRUE(m_desktop.main()->record().focused);
}

TEST_F(DeliveryTest, ALinkBesideOtherArgumentsArrivesOnce) {
    page_ready();
    m_desktop.app().second_start({"/opt/brindlecove", "--x", "brindlecove://me"}, "/");
    EXPECT_EQ(navigated_paths(), std::vector<std::string>{R"({"path":"/me"})"});
}

TEST_F(DeliveryTest, APlainSecondStartOnlyShowsTheWindow) {
    page_ready();
    m_desktop.main()->hide();
    m_desktop.app().second_start({"/opt/brindlecove"}, "/");
    const auto record = m_desktop.main()->record();
    EXPECT_TRUE(record.visible);
    EXPECT_TRUE(record.focused);
    EXPECT_TRUE(record.events.empty());
    // With no link in the arguments, nothing is left pending for the page either.
    EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(DeliveryTest, TheActivationTokenRaisesTheWindowOnce) {
    page_ready();
    m_desktop.main()->hide();
    m_desktop.app().second_start({"/opt/brindlecove", "brindlecove://me"}, "/", "launcher_TIME42");
    // The event and the callback both focus the window; the token is the
    // desktop's permission for one raise.
    EXPECT_EQ(m_desktop.main()->record().activation_tokens,
              std::vector<std::string>{"launcher_TIME42"});
    // A start without a token records none, so the count stays at one.
    m_desktop.app().second_start({"/opt/brindlecove"}, "/");
    EXPECT_EQ(m_desktop.main()->record().activation_tokens.size(), 1u);
}

// Until `page_ready` runs, links are held rather than navigated. A later link replaces the earlier
// one instead of queueing behind it.
TEST_F(DeliveryTest, WhileThePageIsNotReadyOnlyTheNewestLinkWaits) {
    m_desktop.app().second_start({"/opt/brindlecove", "brindlecove://sessions/one"}, "/");
    m_desktop.app().second_start({"/opt/brindlecove", "brindlecove://projects/two"}, "/");
    EXPECT_EQ(pending(), "/projects/two");
    EXPECT_TRUE(m_desktop.main()->record().events.empty());
}

// Each payload here is refused: a bare string, a mixed array, trailing text, an object, an array
// without a link of the scheme, an empty array, or invalid JSON. Each must leave the window hidden
// and navigate nothing.
TEST_F(DeliveryTest, DeepLinkEventReadsOnlyAnArrayOfTexts) {
    page_ready();
    m_desktop.main()->hide();
    for (const char* ignored :
         {R"("brindlecove://me")", R"(["brindlecove://me", 1])", R"(["brindlecove://me"] x)",
          R"({"url": "brindlecove://me"})", R"(["https://x.org", "other"])", "[]", "not json"}) {
        m_desktop.on_loop([&] { m_desktop.app().emit_app_event(fw::kDeepLinkEvent, ignored); });
        EXPECT_TRUE(navigated_paths().empty()) << ignored;
        EXPECT_FALSE(m_desktop.main()->record().visible) << ignored;
    }
    m_desktop.on_loop([&] {
        m_desktop.app().emit_app_event(
            fw::kDeepLinkEvent, R"(["https://x.org", "brindlecove://evil", "brindlecove://me"])");
    });
    // The first link of the scheme is taken, even though its place is unknown. "evil" falls back
    // to "/queue", and the later "/me" is not used.
    EXPECT_EQ(navigated_paths(), std::vector<std::string>{R"({"path":"/queue"})"});
}

// A payload is made only for the program plus exactly one argument whose scheme matches
// case-insensitively. The program path alone, extra arguments, or other schemes give nothing.
TEST(DeepLinkStep, AnnouncesOnlyTheProgramAndOneLinkOfTheScheme) {
    const std::vector<std::string> schemes{"brindlecove"};
    EXPECT_EQ(fw::deep_link_event_payload({"prog", "brindlecove://me"}, schemes),
              R"(["brindlecove://me"])");
    EXPECT_EQ(fw::deep_link_event_payload({"prog", "BrindleCove:queue"}, schemes),
              R"(["BrindleCove:queue"])");
    EXPECT_EQ(fw::deep_link_event_payload({"prog", "brindlecove://me", "x"}, schemes),
              std::nullopt);
    EXPECT_EQ(fw::deep_link_event_payload({"brindlecove://me"}, schemes), std::nullopt);
    EXPECT_EQ(fw::deep_link_event_payload({"prog", "https://me"}, schemes), std::nullopt);
    EXPECT_EQ(fw::deep_link_event_payload({"prog", "no address"}, schemes), std::nullopt);
    // Configured schemes are lowercased, and entries that are not strings, such as 3, are dropped.
    EXPECT_EQ(
        fw::deep_link_schemes(fw::Json::parse(R"({"desktop": {"schemes": ["BrindleCove", 3]}})")),
        std::vector<std::string>{"brindlecove"});
    // A configuration without a "desktop" section yields no schemes.
    EXPECT_TRUE(fw::deep_link_schemes(fw::Json::parse(R"({"mobile": {}})")).empty());
}

TEST(SecondStartMessage, RoundTripsAndRefusesWhatIsNotOne) {
    const fw::SecondStart start{{"/opt/brindlecove", "brindlecove://me", "ü"}, "/home/u"};
    EXPECT_EQ(fw::decode_second_start(fw::encode_second_start(start)), start);
    const fw::SecondStart raised{{"/opt/brindlecove"}, "/", "kwin-4_TIME9"};
    EXPECT_EQ(fw::decode_second_start(fw::encode_second_start(raised)), raised);
    // An empty activation token is left out of the encoded message, not written as an empty value.
    EXPECT_EQ(fw::encode_second_start(start).find("activation_token"), std::string::npos);
    // Bytes that are not UTF-8 still make a message.
    auto odd = fw::decode_second_start(fw::encode_second_start({{"a\xff"}, "/"}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->args[0], "a\xEF\xBF\xBD");
    // Refused messages include empty text, non-objects, a missing "cwd", wrongly typed fields,
    // trailing text after the object, and a token that is not a string.
    for (const char* bad : {"", "[]", R"({"args": ["x"]})", R"({"args": "x", "cwd": "/"})",
                            R"({"args": [1], "cwd": "/"})", R"({"args": [], "cwd": 1})",
                            R"({"args": [], "cwd": "/"} trailing)",
                            R"({"args": [], "cwd": "/", "activation_token": 7})"})
        EXPECT_EQ(fw::decode_second_start(bad), std::nullopt) << bad;
}

// The first argument wins unless it is null or empty. Otherwise the second is used, and with both
// null the result is an empty string.
TEST(SecondStartMessage, TheXdgActivationTokenGoesBeforeTheStartupId) {
    EXPECT_EQ(fw::activation_token_from("wl-token", "x11_TIME5"), "wl-token");
    EXPECT_EQ(fw::activation_token_from("", "x11_TIME5"), "x11_TIME5");
    EXPECT_EQ(fw::activation_token_from(nullptr, "x11_TIME5"), "x11_TIME5");
    EXPECT_EQ(fw::activation_token_from(nullptr, nullptr), "");
}

TEST(SecondStartMessage, TheSizeCapIsExact) {
    const std::string head = R"({"args": [")", tail = R"("], "cwd": "/"})";
    // The filler is sized so that the whole message, not only the argument, is exactly
    // `kMaxSecondStartBytes`. One byte more is refused.
    std::string filler(fw::kMaxSecondStartBytes - head.size() - tail.size(), 'a');
    EXPECT_TRUE(fw::decode_second_start(head + filler + tail));
    filler += 'a';
    EXPECT_EQ(fw::decode_second_start(head + filler + tail), std::nullopt);
}

}  // namespace
}  // namespace bc::shell
