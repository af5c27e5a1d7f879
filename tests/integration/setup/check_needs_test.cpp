// check_needs with a real check run: a stand-in service program that prints
// its report, and the check without a report when there is none.
#include <gtest/gtest.h>

#include "setup/needs_check.h"
#include "shell/runtime_command.h"
#include "support/test_files.h"

namespace bc::setup {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;
using test::TempDir;
using test::write_all;
using test::write_script;

class CheckNeedsTest : public ::testing::Test {
  protected:
    // tmp is declared before path and home, so it already exists when their initializers read it.
    // PATH then holds only tmp/bin and HOME points at tmp/home, so the git lookups below see only
    // files these tests create.
    CheckNeedsTest() : path("PATH", (tmp / "bin").string()), home("HOME", (tmp / "home").string()) {
        fs::create_directories(tmp / "bin");
        fs::create_directories(tmp / "data");
    }
    // Writes script as the program tmp/app/brindlecove and returns a command that runs it with
    // tmp/app/runtime and the flag true; the result is what run_runtime_check is given.
    shell::RuntimeCommand packaged(const std::string& script) {
        write_script(tmp / "app/brindlecove", script);
        return shell::RuntimeCommand{
            tmp / "app/brindlecove", {}, std::nullopt, tmp / "app/runtime", true};
    }
    TempDir tmp;
    ScopedEnv path;
    ScopedEnv home;
};

TEST_F(CheckNeedsTest, ReportOfTheServiceProgramIsFolded) {
    // The script prints its report only when its first two arguments are check and --json, and
    // exits 3 otherwise.
    auto command = packaged(
        "[ \"$1 $2\" = 'check --json' ] || exit 3\n"
        "echo '{\"system\":\"linux\",\"needs\":[{\"id\":\"git\",\"found\":false,\"detail\":\"too "
        "old (2.1)\"},'\n"
        "echo '{\"id\":\"setsid\",\"found\":false,\"fix\":\"Install util-linux.\"}]}'\n");
    SetupCheck check = check_needs(shell::run_runtime_check(command, tmp / "data"));
    // Folding, by this case: system linux becomes Linux, the detail too old (2.1) becomes how Too
    // old (2.1). with install git, setsid is shown as Background services with its fix as how, and
    // a found bash and Python row is added although the report has none.
    EXPECT_EQ(
        setup_check_to_json(check).dump(),
        R"({"needs":[{"found":false,"how":"Too old (2.1).","install":"git","name":"git"},)"
        R"({"found":false,"how":"Install util-linux.","name":"Background services"},)"
        R"({"found":true,"how":"","name":"bash and Python"}],"supported":true,"system":"Linux"})");
}

TEST_F(CheckNeedsTest, WithoutAReportGitIsLookedForOnPathAndInHome) {
    shell::RuntimeCommand development{"node", {"server/start.ts"}, tmp.path(), std::nullopt, false};
    // This output has a line before the JSON, so it is not read as a report; together with the
    // node command it must give the same git-only check.
    auto garbled = packaged("echo 'starting...'\necho '{\"needs\":[]}'\n");

    for (const shell::RuntimeCommand& command : {development, garbled}) {
        // Both places git is looked for are emptied at the start of each pass.
        fs::remove_all(tmp / "home");
        fs::remove(tmp / "bin/git");
        EXPECT_EQ(check_needs(shell::run_runtime_check(command, tmp / "data")),
                  (SetupCheck{true, "Linux", {{"git", false, "Not found.", "git"}}}));

        // An empty file is enough: only where it lies is checked.
        write_all(tmp / "home/.local/bin/git", "");
        EXPECT_EQ(check_needs(shell::run_runtime_check(command, tmp / "data")),
                  (SetupCheck{true, "Linux", {{"git", true, "", {}}}}));

        fs::remove_all(tmp / "home");
        write_all(tmp / "bin/git", "");
        EXPECT_EQ(check_needs(shell::run_runtime_check(command, tmp / "data")),
                  (SetupCheck{true, "Linux", {{"git", true, "", {}}}}));
    }

    // The Windows profile reads USERPROFILE and looks for git.exe.
    ScopedEnv profile("USERPROFILE", (tmp / "profile").string());
    write_all(tmp / "profile/.local/bin/git.exe", "");
    // Under kWindowsProfile the single need is named Git for Windows and the system is Windows.
    EXPECT_EQ(check_needs(shell::run_runtime_check(development, tmp / "data"), kWindowsProfile),
              (SetupCheck{true, "Windows", {{"Git for Windows", true, "", {}}}}));
}

}  // namespace
}  // namespace bc::setup
