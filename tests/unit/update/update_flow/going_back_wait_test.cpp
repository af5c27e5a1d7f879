// The pure parts of the update flows: one pass of the going-back wait, and
// the installer a verified list names.
#include <gtest/gtest.h>

#include <optional>

#include "update/going_back.h"
#include "update/update_check.h"

namespace bc::update {
namespace {

using namespace std::chrono_literals;

// Times are offsets from a fixed start; `pass` is the whole expected result, compared with `==`.
struct PassCase {
    const char* name;
    fw::Duration since_start;
    std::optional<fw::Duration> typed_since_start;  // none: never typed
    GoBackPass pass;
};

// The third value counts whole seconds left of a 10 s notice: 9999 ms leaves 1, and 3 s leaves 7.
// After the notice, typing less than 30 s ago (40 − 10.1 = 29.9 s) holds off the first flag and
// sets the second. Exactly 30 s, or 600 s since the start, no longer holds off.
TEST(GoBackWaitPassTest, FollowsTheWaitTable) {
    const PassCase cases[] = {
        {"start, never typed", 0s, std::nullopt, {false, false, 10}},
        {"fractions are dropped", 9999ms, std::nullopt, {false, false, 1}},
        {"notice over, never typed", 10s, std::nullopt, {true, false, 0}},
        {"notice over, typed 29.9 s ago", 40s, 10100ms, {false, true, 0}},
        {"notice over, typed exactly 30 s ago", 40s, 10s, {true, false, 0}},
        {"typing in the future counts", 50s, 55s, {false, true, 0}},
        {"typing during the notice", 3s, 2s, {false, false, 7}},
        {"599 s and typing", 599s, 599s, {false, true, 0}},
        {"600 s and typing", 600s, 600s, {true, false, 0}},
        {"now before the start", -5s, std::nullopt, {false, false, 10}},
    };
    // Starting one hour past the clock's zero lets the −5 s case sit before `start` without going
    // below zero.
    const fw::Instant start = fw::Instant{} + 1h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<fw::Instant> typed;
        if (c.typed_since_start) typed = start + *c.typed_since_start;
        EXPECT_EQ(go_back_wait_pass(start, start + c.since_start, typed), c.pass);
    }
}

// The entry under the requested platform key wins over the top-level url and signature. When
// "platforms" is null, the top-level entry is used.
TEST(ListedInstallerTest, TakesThePlatformEntryElseTheTopLevel) {
    const auto entry =
        listed_installer(R"({"version":"0.1.7","url":"https://top","signature":"top",)"
                         R"("platforms":{"linux-x86_64":{"url":"https://mine","signature":"s"},)"
                         R"("windows-x86_64":{"url":"https://other","signature":"o"}}})",
                         "linux-x86_64");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->url, "https://mine");
    EXPECT_EQ(entry->signature, "s");

    const auto top = listed_installer(
        R"({"version":"0.1.7","url":"https://top","signature":"top","platforms":null})",
        "linux-x86_64");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->url, "https://top");

    // Each list yields nothing. A "platforms" object without the key gets no top-level fallback;
    // an entry missing its signature, a non-string url, a top-level array and text that is not
    // JSON are all refused.
    for (
        const char* list : {
            R"({"platforms":{"windows-x86_64":{"url":"u","signature":"s"}},"url":"u","signature":"s"})",
            R"({"platforms":{"linux-x86_64":{"url":"u"}}})",
            R"({"url":7,"signature":"s"})",
            R"(["0.1.7","",null,["stable",7]])",
            "not json",
        }) {
        SCOPED_TRACE(list);
        EXPECT_FALSE(listed_installer(list, "linux-x86_64"));
    }
}

}  // namespace
}  // namespace bc::update
