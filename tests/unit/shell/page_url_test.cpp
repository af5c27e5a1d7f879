// The local page addresses: the page's data travels as percent-encoded JSON in
// the fragment, and a URI-component decode gives the JSON text back exactly.
#include <gtest/gtest.h>

#include "shell/pages.h"
#include "support/url.h"

namespace bc::shell {
namespace {

// What the page kit does with the fragment: decodeURIComponent.
std::string decode_uri_component(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

TEST(PageUrlTest, DataTravelsInTheFragment) {
    struct Case {
        fw::Json data;
        std::string fragment;
    };
    const Case cases[] = {
        {fw::Json{{"sessions", 2}}, "{%22sessions%22:2}"},
        {fw::Json::object(), "{}"},
        {fw::Json{{"why", "Zoë"}}, "{%22why%22:%22Zo%C3%AB%22}"},
        {fw::Json{{"log", {"100% done", "a%20b"}}},
         "{%22log%22:[%22100%25%20done%22,%22a%2520b%22]}"},
    };
    for (const auto& c : cases) {
        const std::string address = page_url("quit.html", c.data);
        EXPECT_EQ(address, "app://pages.invalid/quit.html#" + c.fragment);
        // The page reads back exactly the data it was given, and the address
        // survives the engine's own reading of it.
        const auto hash = address.find('#');
        EXPECT_EQ(fw::Json::parse(decode_uri_component(address.substr(hash + 1))), c.data)
            << address;
        auto parsed = url::parse(address);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->href(), address);
    }
}

TEST(PageUrlTest, TextsFromTheSystemAreMadeValidAndShort) {
    // A folder name that is not UTF-8 reaches a page as U+FFFD, never as an
    // exception in the thread that shows it.
    const std::string bad = "/opt/caf\xE9/brindlecove: No such file or directory";
    const std::string url = page_url("stopped.html", fw::Json{{"why", bad}});
    const std::string text = decode_uri_component(url.substr(url.find('#') + 1));
    EXPECT_EQ(fw::Json::parse(text)["why"],
              "/opt/caf\uFFFD/brindlecove: No such file or directory");
    EXPECT_EQ(page_text(bad), "/opt/caf\uFFFD/brindlecove: No such file or directory");

    // At most 2,000 characters (not bytes), then an ellipsis.
    EXPECT_EQ(page_text(std::string(2000, 'x')), std::string(2000, 'x'));
    EXPECT_EQ(page_text(std::string(20'000'000, 'x')), std::string(2000, 'x') + "\u2026");
    std::string wide;
    for (int i = 0; i < 2001; ++i) wide += "\u00e9";
    EXPECT_EQ(page_text(wide), wide.substr(0, 4000) + "\u2026");
}

}  // namespace
}  // namespace bc::shell
