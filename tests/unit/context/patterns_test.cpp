/*
 * Checks WildcardPattern and normalise_origin against tables of inputs and outputs. Patterns match
 * the whole text case-sensitively, and each '*' takes any run of characters, including none. An
 * empty pattern, the other glob characters and a backslash do not compile. Origins get a
 * lower-cased scheme and host, and lose their port only when it is the scheme's default.
 */
#include "context/patterns.h"

#include <gtest/gtest.h>

namespace bc::ctx {
namespace {

TEST(WildcardPatternTest, MatchesLabels) {
    // 'a**' matching 'a' shows that stars in a row may all be empty. '*a*a' requires the text to
    // end in 'a', so 'aaab' fails despite its many a's.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "Main", false},
        {"*", "anything", true},
        {"*", "", true},
        {"update-*", "update-7", true},
        {"update-*", "update", false},
        {"*-quit", "x-quit", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbY", false},
        {"a**", "a", true},
        {"*a*a", "aaaba", true},
        {"*a*a", "aaab", false},
    };
    for (const auto& [pattern, text, expected] : cases) {
        auto compiled = WildcardPattern::compile(pattern);
        ASSERT_TRUE(compiled) << pattern;
        EXPECT_EQ(compiled->matches(text), expected) << pattern << " vs " << text;
    }
}

TEST(WildcardPatternTest, ReservedCharactersDoNotCompile) {
    for (const char* pattern : {"", "ma?n", "[main]", "{main,quit}", "a\\*"})
        EXPECT_FALSE(WildcardPattern::compile(pattern)) << pattern;
}

TEST(OriginTest, NormalisesSchemeHostAndDefaultPort) {
    // Port 080 counts as 80, so ports compare as numbers. Port 80 stays on https, where only 443
    // is dropped. A '*' port, a port-less app origin and the opaque origin null pass unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"http://127.0.0.1:080", "http://127.0.0.1"},
        {"http://127.0.0.1:4817", "http://127.0.0.1:4817"},
        {"HTTPS://Example.COM:443", "https://example.com"},
        {"https://example.com:80", "https://example.com:80"},
        {"http://[::1]:80", "http://[::1]"},
        {"http://[::1]", "http://[::1]"},
        {"http://127.0.0.1:*", "http://127.0.0.1:*"},
        {"app://pages.invalid", "app://pages.invalid"},
        {"null", "null"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalise_origin(in), out) << in;
}

}  // namespace
}  // namespace bc::ctx
