/*
 * Checks the exact JSON that each listed update status turns into, and the app-level calls that
 * read and replace the stored status. A parameterised suite compares `status_json(...).dump()`
 * byte for byte with a literal, so key order and escaping are both part of each case. A fixture
 * builds a headless app with an empty context and registers an `Updates` record first, because the
 * accessors look that record up. Two death tests show that the process ends if `Updates` is looked
 * up before registration, or if a holder run under the `announced` lock throws.
 */
#include "update/status.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "context/app_context.h"
#include "framework/headless/headless_app.h"
#include "update/updates.h"

namespace bc::update {
namespace {

// One status and the exact text its dump must equal; `name` also becomes the test's name suffix
// and its printed form.
struct JsonCase {
    const char* name;
    UpdateStatus status;
    const char* json;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const JsonCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateStatusJson : public ::testing::TestWithParam<JsonCase> {};

// Comparing dumped text rather than parsed JSON makes order count: "state" must come first, then
// the fields in the listed order.
TEST_P(UpdateStatusJson, HasStateFirstThenFieldsInOrder) {
    const JsonCase& c = GetParam();
    EXPECT_EQ(status_json(c.status).dump(), c.json);
}

// Worked edges: the note `n"` must come out as `n\"`; `got` 18446744073709551615 (2^64−1) and
// `sessions` 4294967295 (2^32−1) must print in full; and "before" appears only when Ready's last
// field is non-empty, as the last two Ready cases show.
INSTANTIATE_TEST_SUITE_P(
    EveryState, UpdateStatusJson,
    ::testing::Values(
        JsonCase{"Idle", status::Idle{}, R"({"state":"idle"})"},
        JsonCase{"Newest", status::Newest{"0.1.6"}, R"({"state":"newest","current":"0.1.6"})"},
        JsonCase{
            "Ahead", status::Ahead{"0.2.0", "beta", "0.1.9"},
            R"({"state":"ahead","current":"0.2.0","channel":"beta","channel_version":"0.1.9"})"},
        JsonCase{
            "ReadyWithNotes",
            status::Ready{"0.1.7", "0.1.6", "stable", "n\"", "Faster", {"a", "b"}, {"c"}, ""},
            R"({"state":"ready","version":"0.1.7","current":"0.1.6","channel":"stable","notes":"n\"","title":"Faster","points":["a","b"],"fixes":["c"]})"},
        JsonCase{
            "ReadyWithoutStructuredNotes",
            status::Ready{"0.1.7", "0.1.6", "beta", "", "", {}, {}, ""},
            R"({"state":"ready","version":"0.1.7","current":"0.1.6","channel":"beta","notes":"","title":"","points":[],"fixes":[]})"},
        JsonCase{
            "ReadyThatCouldNotStartBefore",
            status::Ready{"0.1.7", "0.1.6", "beta", "", "", {}, {}, "could not start here"},
            R"({"state":"ready","version":"0.1.7","current":"0.1.6","channel":"beta","notes":"","title":"","points":[],"fixes":[],"before":"could not start here"})"},
        JsonCase{
            "DownloadingWithoutLength", status::Downloading{"0.1.7", 18446744073709551615ull, 0},
            R"({"state":"downloading","version":"0.1.7","got":18446744073709551615,"total":0})"},
        JsonCase{"Restart", status::Restart{"0.1.7", 4294967295u},
                 R"({"state":"restart","version":"0.1.7","sessions":4294967295})"},
        JsonCase{"FailedCheck", status::Failed{"", "0.1.6", "could not read"},
                 R"({"state":"failed","version":"","current":"0.1.6","why":"could not read"})"},
        JsonCase{
            "GoingBack", status::GoingBack{"0.1.7", "0.1.6", "bad", 2, true, 9},
            R"({"state":"going-back","from":"0.1.7","to":"0.1.6","why":"bad","sessions":2,"waiting":true,"secs":9})"},
        JsonCase{"WentBack", status::WentBack{"0.1.7", "0.1.6", "bad"},
                 R"({"state":"went-back","from":"0.1.7","to":"0.1.6","why":"bad"})"},
        JsonCase{
            "GoBackFailed", status::GoBackFailed{"0.1.7", "0.1.6", "bad", "no disk"},
            R"({"state":"go-back-failed","from":"0.1.7","to":"0.1.6","why":"bad","error":"no disk"})"},
        JsonCase{"PulledNothing", status::PulledNothing{"0.1.6", "bad"},
                 R"({"state":"pulled-nothing","current":"0.1.6","why":"bad"})"}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

// The update state needs nothing of the context; an empty one will do.
std::shared_ptr<const ctx::AppContext> empty_context() {
    return std::make_shared<const ctx::AppContext>();
}

class UpdateStateTest : public ::testing::Test {
  protected:
    // The context is empty, and `manage` registers the shared `Updates` record before any test
    // body runs; without it `updates()` ends the process, as shown below.
    UpdateStateTest() : m_app(empty_context(), fw::Builder{}, fw::HeadlessOptions{}) {
        m_app.manage(std::make_shared<Updates>());
    }
    fw::HeadlessApp m_app;
};

// With no status set, the state reads idle. Reading it twice gives identical text, so reading does
// not change the stored value.
TEST_F(UpdateStateTest, IsIdleBeforeAnyCheckAndStableBetweenCalls) {
    EXPECT_EQ(update_state(m_app).dump(), R"({"state":"idle"})");
    set_status(m_app, status::Downloading{"0.1.7", 10, 0});
    const std::string first = update_state(m_app).dump();
    EXPECT_EQ(first, R"({"state":"downloading","version":"0.1.7","got":10,"total":0})");
    EXPECT_EQ(update_state(m_app).dump(), first);
}

// After Failed and then Newest, the stored value equals a plain Newest, so nothing from the Failed
// value remains. `state_name` gives the same "newest" tag that the JSON uses.
TEST_F(UpdateStateTest, SetStatusReplacesTheWholeValue) {
    set_status(m_app, status::Failed{"0.1.7", "0.1.6", "why"});
    set_status(m_app, status::Newest{"0.1.6"});
    EXPECT_EQ(updates(m_app)->status.get(), UpdateStatus(status::Newest{"0.1.6"}));
    EXPECT_EQ(state_name(updates(m_app)->status.get()), "newest");
}

TEST(UpdatesDeathTest, LookupBeforeRegistrationEndsTheProcess) {
    // The threadsafe style runs the death statement in a freshly started child process rather than
    // a plain fork, which suits a process that may already hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fw::HeadlessApp app(empty_context(), fw::Builder{}, fw::HeadlessOptions{});
    EXPECT_DEATH(updates(app), "Updates");
}

// The holder changes the set and then throws. The pattern requires "fatal internal error" followed
// by the thrown message, so `with` ends the process instead of letting the exception reach the
// caller.
TEST(UpdatesDeathTest, AFailedLockHolderEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Updates record;
    EXPECT_DEATH(record.announced.with([](std::set<std::string>& keys) {
        keys.insert("half");
        throw std::runtime_error("holder failed");
    }),
                 "fatal internal error.*holder failed");
}

}  // namespace
}  // namespace bc::update
