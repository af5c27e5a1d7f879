/*
 * Runs run_runtime_check against small shell scripts written into a temporary folder and checks
 * the JSON report it returns or withholds. The fixture's script() saves each body as its own
 * numbered, packaged program; each test then varies the script, the command's fields, the
 * environment or the time limit and compares the optional report, and for the time limit also the
 * out_of_time flag.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "shell/runtime_command.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using bc::shell::RuntimeCommand;
using nlohmann::json;

namespace {

class RuntimeCheckTest : public ::testing::Test {
  protected:
    // A packaged command whose program is a shell script with this body.
    RuntimeCommand script(const std::string& body) {
        // The counter gives each script its own file, so cases run in one loop never overwrite a
        // program another case uses.
        const fs::path program = m_dir / ("program" + std::to_string(m_count++));
        bc::test::write_script(program, body + "\n");
        // Fields in order: program, no args, no working folder, no app folder, and packaged set,
        // which run_runtime_check needs before it starts anything.
        return RuntimeCommand{program, {}, std::nullopt, std::nullopt, true};
    }

    bc::test::TempDir m_temp{"brindle-check"};
    fs::path m_dir = m_temp.path();
    int m_count = 0;
};

using bc::test::ScopedEnv;

TEST_F(RuntimeCheckTest, TheWholeOutputMustBeOneJsonValue) {
    // 100 nested arrays still parse while 600 are refused, so the nesting limit lies between the
    // two.
    const std::string deep_ok = std::string(100, '[') + std::string(100, ']');
    const std::string too_deep = std::string(600, '[') + std::string(600, ']');
    struct Case {
        std::string body;
        std::optional<json> expected;
    };
    // Exit status and standard error are ignored; standard output must hold exactly one value in
    // valid UTF-8, with only space, tab, CR or LF around it. Brackets inside a string are not
    // nesting, and a script killed by a signal gives no report.
    const Case cases[] = {
        {R"(printf '{"a":1}'; exit 3)", json{{"a", 1}}},
        {R"(printf '{"a":1}\n\n\n')", json{{"a", 1}}},
        {R"(printf ' \t\r\n{"a":1} \r\n')", json{{"a", 1}}},
        {R"(printf '"text"')", json("text")},
        {R"(printf 'noise' >&2; printf '{"b":2}')", json{{"b", 2}}},
        {R"(printf 'log\n{"a":1}\n')", std::nullopt},
        {R"(printf '{"a":1}\nlog\n')", std::nullopt},
        {R"(printf '[1] [2]')", std::nullopt},
        {R"(printf '')", std::nullopt},
        {R"(printf 'not json')", std::nullopt},
        {R"(printf '\357\273\277{}')", std::nullopt},  // a byte-order mark is not white space
        {R"(printf '\f{}')", std::nullopt},
        {R"(printf '{"s":"\377"}')", std::nullopt},  // not UTF-8
        {"printf '" + deep_ok + "'", json::parse(deep_ok)},
        {"printf '" + too_deep + "'", std::nullopt},
        {R"(printf '{"unclosed": "[[["}')", json{{"unclosed", "[[["}}},
        {"kill -9 $$", std::nullopt},
    };
    for (const Case& c : cases) {
        auto report = bc::shell::run_runtime_check(script(c.body), m_dir);
        EXPECT_EQ(report, c.expected) << c.body;
    }
}

TEST_F(RuntimeCheckTest, ProgramGetsCheckJsonTheFoldersAndNoInput) {
    ::unsetenv("BRINDLECOVE_APP_DIR");
    RuntimeCommand command =
        script(R"(read line; echo "{\"args\":\"$*\",\"config\":\"$BRINDLECOVE_CONFIG_DIR\",)"
               R"(\"app\":\"${BRINDLECOVE_APP_DIR-unset}\",\"read\":$?,\"cwd\":\"$(pwd)\"}")");
    // These args never reach the program; it gets check --json instead.
    command.args = {"never", "passed"};
    // A data folder with a space shows it arrives as one value in BRINDLECOVE_CONFIG_DIR.
    auto report = bc::shell::run_runtime_check(command, "/data folder");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["args"], "check --json");
    EXPECT_EQ((*report)["config"], "/data folder");
    EXPECT_EQ((*report)["app"], "unset");
    EXPECT_EQ((*report)["read"], 1);  // standard input is at its end at once
    // With no cwd in the command the program runs in the caller's working folder.
    EXPECT_EQ((*report)["cwd"], fs::current_path().string());

    command.app_dir = "/app/runtime";
    report = bc::shell::run_runtime_check(command, "/data");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["app"], "/app/runtime");
}

TEST_F(RuntimeCheckTest, NoReportWithoutAPackagedProgram) {
    const fs::path marker = m_dir / "ran";
    RuntimeCommand command = script("touch '" + marker.string() + "'; printf '{}'");
    // The marker file shows an unpackaged command is refused before the script runs at all.
    command.packaged = false;
    EXPECT_FALSE(bc::shell::run_runtime_check(command, m_dir));
    EXPECT_FALSE(fs::exists(marker));

    RuntimeCommand missing{m_dir / "missing", {}, std::nullopt, std::nullopt, true};
    EXPECT_FALSE(bc::shell::run_runtime_check(missing, m_dir));
}

// A check that does not end within its limit is stopped and gives no report,
// even with a whole report written; the caller learns that time ran out.
TEST_F(RuntimeCheckTest, ACheckPastItsTimeLimitIsStoppedWithoutAReport) {
    bool out_of_time = false;
    const auto began = std::chrono::steady_clock::now();
    // exec makes sleep the started process itself, so finishing within the 30-second bound shows
    // it was stopped after the 200 ms limit rather than waited for.
    EXPECT_FALSE(bc::shell::run_runtime_check(script("printf '{}'; exec sleep 60"), m_dir,
                                              &out_of_time, std::chrono::milliseconds(200)));
    EXPECT_TRUE(out_of_time);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));

    // Ending in time, with a report or without one, is not running out of time.
    EXPECT_TRUE(bc::shell::run_runtime_check(script("printf '{}'"), m_dir, &out_of_time));
    EXPECT_FALSE(out_of_time);
    // Set to true beforehand, so the check shows the flag is cleared, not just left alone, when a
    // check ends in time without a report.
    out_of_time = true;
    EXPECT_FALSE(bc::shell::run_runtime_check(script("printf 'no'"), m_dir, &out_of_time));
    EXPECT_FALSE(out_of_time);
}

TEST_F(RuntimeCheckTest, TheStandinReportsThisMachine) {
    const RuntimeCommand standin{BRINDLE_BINARY_DIR "/app/brindlecove",
                                 {},
                                 std::nullopt,
                                 BRINDLE_BINARY_DIR "/app/runtime",
                                 true};
    const char* ids[] = {"system", "git",    "systemd-user", "cgroups-v2", "systemd-scope",
                         "ss",     "setsid", "bash",         "python3"};
    {
        // git is reported missing, and extra, an id outside the usual nine, is appended as a tenth
        // need, required and not found; exit code 4 does not stop the report.
        ScopedEnv missing("BRINDLECOVE_STANDIN_MISSING", "git,extra");
        ScopedEnv code("BRINDLECOVE_STANDIN_EXIT_CODE", "4");
        auto report = bc::shell::run_runtime_check(standin, m_dir);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["system"], "linux");
        const json& needs = (*report)["needs"];
        ASSERT_TRUE(needs.is_array());
        ASSERT_EQ(needs.size(), std::size(ids) + 1);
        for (std::size_t i = 0; i < std::size(ids); ++i) {
            EXPECT_EQ(needs[i]["id"], ids[i]);
            EXPECT_TRUE(needs[i]["found"].is_boolean());
            EXPECT_TRUE(needs[i]["fix"].is_string());
        }
        EXPECT_EQ(needs[0]["found"], true);
        EXPECT_EQ(needs[1]["found"], false);
        // Whether bash is found follows the real machine.
        EXPECT_EQ(needs[7]["found"], fs::exists("/bin/bash") || fs::exists("/usr/bin/bash"));
        EXPECT_EQ(needs[9]["id"], "extra");
        EXPECT_EQ(needs[9]["required"], true);
        EXPECT_EQ(needs[9]["found"], false);
    }
    {
        ScopedEnv found("BRINDLECOVE_STANDIN_FOUND", "all");
        auto report = bc::shell::run_runtime_check(standin, m_dir);
        ASSERT_TRUE(report);
        for (const json& need : (*report)["needs"]) EXPECT_EQ(need["found"], true) << need;
    }
    {
        ScopedEnv extra("BRINDLECOVE_STANDIN_CHECK_EXTRA", "after");
        EXPECT_FALSE(bc::shell::run_runtime_check(standin, m_dir));
    }
}

}  // namespace
