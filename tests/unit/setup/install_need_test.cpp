/*
 * Tests the `install_need` command against a `FakeApp`, checking the answer, the shared install
 * progress text and the tasks the app was asked to spawn. `call_install_need` builds an
 * invocation, runs the handler, waits for its answer and joins the app. Only after that join are
 * the spawn records read.
 */
#include <gtest/gtest.h>

#include "fakes/setup_app.h"
#include "setup/install.h"
#include "setup/progress.h"

namespace bc::setup {
namespace {

using testing::Answer;
using testing::FakeApp;
using testing::invocation;

// The 30-second wait turns a handler that never answers into a failure rather than a hang. `join`
// lets spawned work finish before the caller reads `spawned()`.
Answer call_install_need(FakeApp& app, fw::Json args) {
    auto [call, answer] = invocation("install_need", std::move(args));
    install_need(app, std::move(call));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    app.join();
    return answer.get();
}

TEST(InstallNeedTest, UnknownIdFailsOnTheBlockingPoolAndEmptiesTheProgress) {
    // Progress is set beforehand so the test can see the failed install clear it to the empty
    // text.
    set_install_progress("Installing git (asks for this computer's password)");
    FakeApp app;
    Answer answer = call_install_need(app, {{"id", "bash"}});
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.error, "Brindlecove cannot install bash.");
    EXPECT_EQ(install_progress(), "");

    // The call went to the async runtime first, which handed the install to
    // the blocking pool from its own thread.
    auto spawned = app.spawned();
    // Exactly two spawns: the first is non-blocking and comes from the test thread, the second is
    // blocking and comes from another thread.
    ASSERT_EQ(spawned.size(), 2u);
    EXPECT_FALSE(spawned[0].blocking);
    EXPECT_EQ(spawned[0].caller, std::this_thread::get_id());
    EXPECT_TRUE(spawned[1].blocking);
    EXPECT_NE(spawned[1].caller, std::this_thread::get_id());
}

TEST(InstallNeedTest, IdsAreComparedExactly) {
    // Case, trailing space and the empty id are all rejected, and the id is echoed verbatim in the
    // message.
    for (const char* id : {"Git", "git ", "GIT-FOR-WINDOWS", ""}) {
        FakeApp app;
        EXPECT_EQ(call_install_need(app, {{"id", id}}).error,
                  std::string("Brindlecove cannot install ") + id + ".");
    }
}

TEST(InstallNeedTest, BadArgumentsAreRejectedAndTouchNothing) {
    struct Case {
        fw::Json args;
        const char* error;
    } cases[] = {
        {fw::Json::object(),
         "invalid args `id` for command `install_need`: missing required key id"},
        {{{"ID", "git"}}, "invalid args `id` for command `install_need`: missing required key id"},
        {{{"id", 5}},
         "invalid args `id` for command `install_need`: invalid type: number, expected a string"},
        {{{"id", nullptr}},
         "invalid args `id` for command `install_need`: invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        // Progress is set again on each pass, so the unchanged check below holds for every case on
        // its own.
        set_install_progress("Downloading Git for Windows 2.56 (3 of 66 MB)");
        FakeApp app;
        Answer answer = call_install_need(app, c.args);
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.error, c.error);
        EXPECT_EQ(install_progress(), "Downloading Git for Windows 2.56 (3 of 66 MB)");
        // Only the first, non-blocking spawn happens; a rejected argument never reaches the
        // blocking pool.
        EXPECT_EQ(app.spawned().size(), 1u) << "no blocking work for " << c.args.dump();
    }
}

}  // namespace
}  // namespace bc::setup
