/*
 * Tests version ordering and the update verdict built on it. compare_versions uses semantic
 * version order when both texts parse, after any leading lowercase "v" is removed and with build
 * metadata ignored; otherwise it compares the raw bytes as given. judge_release turns a manifest
 * and the running version into one verdict kind, check_line renders that verdict as a sentence,
 * and accepts_release and release_comparator allow only the version the verdict names.
 */
#include "update/judgement.h"

#include <gtest/gtest.h>

namespace bc::update {
namespace {

// ---- Version order ----

struct OrderCase {
    const char* a;
    const char* b;
    // Expected sign of compare_versions(a, b); the reverse call must give its negation.
    int order;  // -1, 0, 1
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.a << " vs " << c.b;
}

class CompareVersions : public ::testing::TestWithParam<OrderCase> {};

// Maps the ordering to -1, 0 or 1 so the table can hold plain ints.
int sign_of(std::weak_ordering order) {
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Running both directions checks that the order is antisymmetric for every row.
TEST_P(CompareVersions, OrdersBothWays) {
    const OrderCase& c = GetParam();
    EXPECT_EQ(sign_of(compare_versions(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign_of(compare_versions(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
}

// Several leading "v"s are removed before parsing, so "vv0.1.6" equals "v0.1.6", but an uppercase
// "V" is not, so "V1.0.0" falls back to byte order. Numeric pre-release parts compare as numbers
// even beyond 64 bits, while a major of 2^64 fails to parse, giving byte order, where '1' < '2'. A
// leading zero or an empty pre-release also falls back to bytes. Byte order treats bytes as
// unsigned, so a byte above 0x7F sorts after "z".
INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersions,
    ::testing::Values(
        OrderCase{"0.1.6", "0.1.6", 0}, OrderCase{"v0.1.6", "0.1.6", 0},
        OrderCase{"vv0.1.6", "v0.1.6", 0}, OrderCase{"0.1.7", "0.1.6", 1},
        OrderCase{"0.2.0", "0.1.99", 1}, OrderCase{"1.0.0", "0.99.99", 1},
        OrderCase{"0.1.10", "0.1.9", 1}, OrderCase{"1.0.0-beta.2", "1.0.0-beta.10", -1},
        OrderCase{"1.0.0-beta.10", "1.0.0", -1}, OrderCase{"1.0.0-alpha", "1.0.0-alpha.1", -1},
        OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        OrderCase{"1.0.0-alpha.beta", "1.0.0-beta", -1},
        OrderCase{"1.0.0-beta.11", "1.0.0-rc.1", -1}, OrderCase{"1.0.0-9", "1.0.0-A", -1},
        OrderCase{"1.0.0-Z", "1.0.0-a", -1},
        OrderCase{"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
        OrderCase{"1.2.0+a", "1.2.0+b", 0}, OrderCase{"v1.2.0+build.5", "1.2.0", 0},
        OrderCase{"1.2.0-rc.1+x", "1.2.0-rc.1", 0},
        // Not semantic versions on one side: byte order of the texts as given.
        OrderCase{"1.2", "1.10", 1}, OrderCase{"v1.2", "1.2", 1}, OrderCase{"1.2", "1.2", 0},
        OrderCase{"V1.0.0", "1.0.0", 1}, OrderCase{"01.0.0", "1.0.0", -1},
        OrderCase{"1.0.0", "1.0", 1}, OrderCase{"", "0.0.0", -1}, OrderCase{"v", "", 1},
        OrderCase{"18446744073709551616.0.0", "2.0.0", -1}, OrderCase{"1.0.0-", "1.0.0", 1},
        OrderCase{"\xC3\xA9", "z", 1}));

// ---- Verdicts ----

Manifest list(std::string version, std::vector<Pulled> pulled = {},
              std::optional<const char*> platforms = std::nullopt, bool empty = false) {
    Manifest m;
    m.version = std::move(version);
    // Without platforms the list is not filtered by platform; with them, this platform's key must
    // be present.
    if (platforms) m.platforms = nlohmann::json::parse(*platforms);
    m.info.channel = "stable";
    m.info.sequence = 1;
    m.info.pulled = std::move(pulled);
    m.info.empty = empty;
    return m;
}

// Both pulled entries name 0.1.6, the running version in most rows, and differ only in
// noGoingBack.
const Pulled kPulled{"0.1.6", "it ate files", "", false};
const Pulled kPulledNoBack{"0.1.6", "it ate files", "", true};

struct VerdictCase {
    const char* name;
    Manifest manifest;
    const char* running;
    ReleaseVerdict expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.name;
}

class JudgeRelease : public ::testing::TestWithParam<VerdictCase> {};

// judge_release is checked against the exact verdict value, including the version and pulled entry
// it carries.
TEST_P(JudgeRelease, GivesTheVerdictOfTheTable) {
    const VerdictCase& c = GetParam();
    EXPECT_EQ(judge_release(c.manifest, c.running), c.expected);
}

// Unless the running version is pulled, the verdict is Newer for a higher list version, Newest for
// an equal one and Ahead for a lower one. A list without this platform's key (matched with case),
// or marked empty, also gives Newest. When the running version is pulled, a newer list is offered
// unless noGoingBack is set, an older one gives GoBack under the same rule, and an equal version,
// a missing platform or an empty list gives PulledNothing. The first matching entry wins:
// "0.1.6+build" matches "v0.1.6" by version order, so the later noGoingBack entry is never
// consulted.
INSTANTIATE_TEST_SUITE_P(
    Table, JudgeRelease,
    ::testing::Values(
        VerdictCase{"Newer", list("0.1.7"), "0.1.6", verdict::Newer{"0.1.7"}},
        VerdictCase{"SameIsNewest", list("0.1.6"), "0.1.6", verdict::Newest{}},
        VerdictCase{"SameWithLeadingVIsNewest", list("v0.1.6"), "0.1.6", verdict::Newest{}},
        VerdictCase{"Ahead", list("0.1.5"), "0.1.6", verdict::Ahead{"0.1.5"}},
        VerdictCase{"ThisPlatformListed", list("0.1.7", {}, R"({"linux-x86_64":null})"), "0.1.6",
                    verdict::Newer{"0.1.7"}},
        VerdictCase{"OnlyOtherPlatforms", list("0.1.7", {}, R"({"windows-x86_64":{}})"), "0.1.6",
                    verdict::Newest{}},
        VerdictCase{"PlatformKeyCaseMatters", list("0.1.7", {}, R"({"Linux-x86_64":{}})"), "0.1.6",
                    verdict::Newest{}},
        VerdictCase{"EmptyList", list("0.1.7", {}, std::nullopt, true), "0.1.6", verdict::Newest{}},
        VerdictCase{"PulledNewerOffered", list("0.1.7", {kPulled}), "0.1.6",
                    verdict::Newer{"0.1.7"}},
        VerdictCase{"PulledNewerNoGoingBack", list("0.1.7", {kPulledNoBack}), "0.1.6",
                    verdict::PulledNothing{kPulledNoBack}},
        VerdictCase{"PulledSameVersion", list("0.1.6", {kPulled}), "0.1.6",
                    verdict::PulledNothing{kPulled}},
        VerdictCase{"PulledOlderGoesBack", list("0.1.5", {kPulled}), "0.1.6",
                    verdict::PulledGoBack{"0.1.5", kPulled}},
        VerdictCase{"PulledOlderNoGoingBack", list("0.1.5", {kPulledNoBack}), "0.1.6",
                    verdict::PulledNothing{kPulledNoBack}},
        VerdictCase{"PulledNoReleaseForPlatform",
                    list("0.1.5", {kPulled}, R"({"windows-x86_64":{}})"), "0.1.6",
                    verdict::PulledNothing{kPulled}},
        VerdictCase{"PulledEmptyList", list("0.1.5", {kPulled}, std::nullopt, true), "0.1.6",
                    verdict::PulledNothing{kPulled}},
        VerdictCase{
            "FirstMatchingEntryCounts",
            list("0.1.5", {Pulled{"0.1.4", "other", "", true}, Pulled{"v0.1.6", "first", "", false},
                           Pulled{"0.1.6", "second", "", true}}),
            "0.1.6+build", verdict::PulledGoBack{"0.1.5", Pulled{"v0.1.6", "first", "", false}}}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// Each verdict kind has its own sentence; the version and channel are put in as given.
TEST(CheckLineTest, FillsEachVerdictsSentence) {
    EXPECT_EQ(check_line(verdict::Newer{"0.1.7"}, "0.1.6", "beta"),
              "Brindlecove 0.1.7 is out on beta (this is 0.1.6).");
    EXPECT_EQ(check_line(verdict::Newest{}, "0.1.6", "stable"),
              "Brindlecove 0.1.6 is the newest on stable.");
    EXPECT_EQ(check_line(verdict::Ahead{"0.1.5"}, "0.1.6", "beta"),
              "You are on 0.1.6, newer than beta (0.1.5). You will get beta's next version.");
    // The running version names the pulled release, not the entry's text.
    const Pulled entry{"v0.1.6", "it ate files.", "", false};
    // The pulled sentence uses the running version, not the entry's "v0.1.6", and puts the reason
    // in verbatim, with its own full stop.
    EXPECT_EQ(check_line(verdict::PulledGoBack{"0.1.5", entry}, "0.1.6", "stable"),
              "Brindlecove 0.1.6 was pulled: it ate files. Going back to 0.1.5.");
    EXPECT_EQ(check_line(verdict::PulledNothing{entry}, "0.1.6", "stable"),
              "Brindlecove 0.1.6 was pulled: it ate files. There is no earlier version to go back "
              "to.");
}

// Only a candidate that the version order makes equal to the verdict's named target is accepted: a
// leading "v" and build metadata make no difference, but a pre-release of the same version is
// refused.
TEST(AcceptsReleaseTest, OnlyTheReleaseTheVerdictNames) {
    const Manifest newer = list("0.1.7");
    EXPECT_TRUE(accepts_release(newer, "0.1.6", "0.1.7"));
    EXPECT_TRUE(accepts_release(newer, "0.1.6", "0.1.7+linux"));
    EXPECT_TRUE(accepts_release(newer, "0.1.6", "v0.1.7"));
    EXPECT_FALSE(accepts_release(newer, "0.1.6", "0.1.8"));
    EXPECT_FALSE(accepts_release(newer, "0.1.6", "0.1.7-rc.1"));

    const Manifest back = list("0.1.5", {kPulled});
    // For a GoBack verdict the target is the list version, so the pulled running version itself is
    // refused.
    EXPECT_TRUE(accepts_release(back, "0.1.6", "0.1.5"));
    EXPECT_FALSE(accepts_release(back, "0.1.6", "0.1.6"));

    // Newest, Ahead and PulledNothing accept nothing, not even their own version.
    for (const Manifest& m :
         {list("0.1.6"), list("0.1.5"), list("0.1.6", {kPulled}), list("0.1.7", {kPulledNoBack})}) {
        // These verdicts name no release to install, so every candidate, including the list's own
        // version, is refused.
        for (const char* candidate : {"0.1.5", "0.1.6", "0.1.7"}) {
            EXPECT_FALSE(accepts_release(m, "0.1.6", candidate)) << m.version << " " << candidate;
        }
    }
}

TEST(ReleaseComparatorTest, PrintsBothVersionsAndAsksTheList) {
    // The comparator keeps the manifest and takes parsed versions, running one first, so it asks
    // the same question as accepts_release.
    const ReleaseComparator test = release_comparator(list("0.1.7"));
    const auto running = semver::parse("0.1.6");
    ASSERT_TRUE(running);
    EXPECT_TRUE(test(*running, *semver::parse("0.1.7+any")));
    EXPECT_FALSE(test(*running, *semver::parse("0.1.8")));
    // With 0.1.7 running, a 0.1.7 list gives Newest, so even a matching candidate is refused.
    EXPECT_FALSE(test(*semver::parse("0.1.7"), *semver::parse("0.1.7")));
}

}  // namespace
}  // namespace bc::update
