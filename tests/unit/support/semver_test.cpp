/*
 * Checks that the semver parser accepts every valid text and prints it back unchanged, that it
 * refuses every invalid text, and that versions compare in rising precedence. Comparison is tested
 * through both the operators and compare(). Build metadata must not change the order.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

namespace bc::semver {
namespace {

TEST(SemverTest, ReadsAndPrintsValidVersions) {
    for (const char* text :
         {"0.0.0", "0.1.6", "1.2.3", "10.20.30", "1.1.2-prerelease+meta", "1.0.0-alpha",
          "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0+001",
          "1.0.0-alpha+001", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
          "1.0.0-rc.1+build.1", "2.0.0-rc.1+build.123", "1.0.0--", "1.0.0-0A.is.legal",
          "18446744073709551615.0.0"}) {
        const auto version = parse(text);
        // 18446744073709551615 is the largest 64-bit unsigned value, so the last text tests the
        // top of the major range; one more is refused below.
        ASSERT_TRUE(version) << text;
        EXPECT_EQ(to_string(*version), text);
    }
    const auto version = parse("1.2.3-rc.1+b.7");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 1u);
    EXPECT_EQ(version->minor, 2u);
    EXPECT_EQ(version->patch, 3u);
    // Both the pre-release and the build part are split at dots into identifiers, kept as text.
    EXPECT_EQ(version->pre, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(version->build, (std::vector<std::string>{"b", "7"}));
}

TEST(SemverTest, RefusesInvalidVersions) {
    for (const char* text :
         {"",         "1",          "1.2",        "1.2.3.4",     "01.1.1",
          "1.01.1",   "1.1.01",     "1.2.3-0123", "1.2.3-01.1",  "1.2.3-",
          "1.2.3+",   "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a+b+c", "1.2.3-é",
          "v1.2.3",   " 1.2.3",     "1.2.3 ",     "-1.2.3",      "1.-2.3",
          "+1.2.3",   "1.2.3.",     ".1.2.3",     "a.b.c",       "18446744073709551616.0.0",
          "1.2.3-+b", "1.2.3_4"}) {
        // Leading zeros, empty identifiers, surrounding blanks, a leading "v" and a major one past
        // 64 bits must all make parse return nothing.
        EXPECT_FALSE(parse(text)) << text;
    }
}

TEST(SemverTest, OrdersByPrecedence) {
    // The chain from semver.org, each below the next.
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0",         "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        EXPECT_LT(*parse(chain[i]), *parse(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
        // compare gives a positive value when its first argument has the higher precedence.
        EXPECT_GT(compare(*parse(chain[i + 1]), *parse(chain[i])), 0);
    }
    // Build metadata is ignored, so versions that differ only after "+" are equal.
    EXPECT_EQ(*parse("1.0.0+a"), *parse("1.0.0+b"));
    EXPECT_EQ(compare(*parse("1.0.0-rc.1+x"), *parse("1.0.0-rc.1")), 0);
    // Both identifiers are numeric but exceed 64 bits, so they are still compared as numbers: 20
    // digits rank below 21 digits.
    EXPECT_LT(*parse("1.0.0-99999999999999999999"), *parse("1.0.0-100000000000000000000"));
    // A numeric identifier ranks below an alphanumeric one, however large it is.
    EXPECT_LT(*parse("1.0.0-999"), *parse("1.0.0-a"));
}

}  // namespace
}  // namespace bc::semver
