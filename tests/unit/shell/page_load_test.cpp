// The service page's load deadline, decided at unit speed: the exact instant
// it passes, once per load, and never after the page came up.
#include "shell/page_load.h"

#include <gtest/gtest.h>

#include <chrono>

#include "shell/state.h"

namespace bc::shell {
namespace {

using namespace std::chrono_literals;

class PageLoadDeadlineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        state.recovery.load_limit = 30s;
        state.recovery.load.began = began;
        state.recovery.load.loading = true;
    }
    State state{"/nonexistent", RuntimeCommand{}};
    const fw::Instant began = fw::Instant{} + 10h;
};

TEST_F(PageLoadDeadlineTest, PassesExactlyAtTheLimitAndCountsOnce) {
    EXPECT_FALSE(service_page_overdue(state, began));
    EXPECT_FALSE(service_page_overdue(state, began + 30s - 1ns));
    EXPECT_TRUE(state.recovery.load.loading);
    EXPECT_TRUE(service_page_overdue(state, began + 30s));
    EXPECT_FALSE(state.recovery.load.loading);
    // The load is over: a later look does not stop the service again.
    EXPECT_FALSE(service_page_overdue(state, began + 30s));
    EXPECT_FALSE(service_page_overdue(state, began + 1h));
}

TEST_F(PageLoadDeadlineTest, TheLimitIsTheStatesOwn) {
    state.recovery.load_limit = 8s;
    EXPECT_FALSE(service_page_overdue(state, began + 8s - 1ns));
    EXPECT_TRUE(service_page_overdue(state, began + 8s));
}

TEST_F(PageLoadDeadlineTest, NoLoadUnderWayOrAClockBeforeTheLoadIsNeverOverdue) {
    EXPECT_FALSE(service_page_overdue(state, began - 1h));
    state.recovery.load.loading = false;  // as the page's `ready` leaves it
    EXPECT_FALSE(service_page_overdue(state, began + 30s));
    EXPECT_FALSE(service_page_overdue(state, began + 1h));
}

}  // namespace
}  // namespace bc::shell
