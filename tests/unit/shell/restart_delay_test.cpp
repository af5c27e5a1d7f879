// The restart policy's counting of stops within the last 60 seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "shell/supervisor.h"

namespace bc::shell {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct DelayCase {
    const char* name;
    std::vector<fw::Duration> ages;  // of the entries already held, oldest first
    std::optional<int> delay;
    std::size_t kept;  // entries afterwards, now included
};

class RestartDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(RestartDelayTest, DropsOnlyEntriesOlderThanSixtySecondsThenCounts) {
    const DelayCase& c = GetParam();
    const fw::Instant now = fw::Instant{} + 10h;
    std::deque<fw::Instant> restarts;
    for (auto age : c.ages) restarts.push_back(now - age);

    EXPECT_EQ(restart_delay(restarts, now), c.delay);
    ASSERT_EQ(restarts.size(), c.kept);
    EXPECT_EQ(restarts.back(), now);
    for (auto at : restarts) EXPECT_LE(now - at, 60s) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Window, RestartDelayTest,
    ::testing::Values(DelayCase{"FirstStop", {}, 0, 1}, DelayCase{"SecondStop", {{30s}}, 2, 2},
                      DelayCase{"ThirdStop", {{50s, 1s}}, 5, 3},
                      DelayCase{"FourthStop", {{59s, 20s, 0s}}, 10, 4},
                      DelayCase{"FifthStopGivesUp", {{40s, 30s, 20s, 10s}}, std::nullopt, 5},
                      DelayCase{
                          "SixthStopStillGivesUp", {{50s, 40s, 30s, 20s, 10s}}, std::nullopt, 6},
                      DelayCase{"ExactlySixtySecondsOldIsKept", {{60s}}, 2, 2},
                      DelayCase{"OneNanosecondOlderIsDropped", {{60s + nanoseconds(1)}}, 0, 1},
                      DelayCase{"OnlyTheOldOnesAreDropped", {{120s, 61s, 60s, 5s}}, 5, 3},
                      DelayCase{"AllOldOnesDropped", {{300s, 200s, 100s, 61s}}, 0, 1},
                      // A stop recorded later than now (a clock that stepped back) counts
                      // as age 0 and stays.
                      DelayCase{"LaterEntryCountsAsAgeZero", {{-5s}}, 2, 2}),
    [](const ::testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

TEST(RestartDelay, StopsSpacedMoreThanAMinuteApartAlwaysRestartAtOnce) {
    std::deque<fw::Instant> restarts;
    fw::Instant now = fw::Instant{} + 1h;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(restart_delay(restarts, now), 0) << "stop " << i;
        now += 61s;
    }
    EXPECT_EQ(restarts.size(), 1u);
}

TEST(RestartDelay, OldEntriesLeaveOnlyWhenTheNextStopIsCounted) {
    std::deque<fw::Instant> restarts;
    const fw::Instant start = fw::Instant{} + 1h;
    EXPECT_EQ(restart_delay(restarts, start), 0);
    EXPECT_EQ(restart_delay(restarts, start + 1s), 2);
    EXPECT_EQ(restart_delay(restarts, start + 2s), 5);
    EXPECT_EQ(restart_delay(restarts, start + 3s), 10);
    // At 61 s the first entry (61 s old) goes; the second is exactly 60 s old
    // and stays, so this is the fourth stop within the window.
    EXPECT_EQ(restart_delay(restarts, start + 61s), 10);
    EXPECT_EQ(restart_delay(restarts, start + 61s), std::nullopt);
}

}  // namespace
}  // namespace bc::shell
