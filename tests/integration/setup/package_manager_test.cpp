// The git install through pkexec and a package manager, with stand-in
// programs in a folder that plays the system folders.
#include <gtest/gtest.h>

#include "fakes/setup_app.h"
#include "setup/install.h"
#include "setup/progress.h"
#include "support/test_files.h"

namespace bc::setup {
namespace {

namespace fs = std::filesystem;

using test::read_all;
using test::ScopedEnv;
using test::TempDir;
using test::write_all;
using test::write_script;

// Error when the system folder has a package manager but no pkexec.
constexpr const char* kNoPkexec =
    "This computer cannot ask for its password here. Install git with your package manager, then "
    "check again.";
// Error when no known package manager is in the system folder; it is reported ahead of a missing
// pkexec.
constexpr const char* kNoManager =
    "No package manager Brindlecove knows. Install git with yours, then check again.";

class PackageManagerTest : public ::testing::Test {
  protected:
    // tmp is declared before path, so it exists when path is built. PATH holds tmp/user-bin, while
    // tmp/bin is the folder the install is given as the system folder, so the two can hold
    // different programs.
    PackageManagerTest() : path("PATH", (tmp / "user-bin").string()) {
        fs::create_directories(tmp / "bin");
        fs::create_directories(tmp / "user-bin");
    }

    Result<> install() { return install_git_with_package_manager((tmp / "bin").string()); }
    std::string in_bin(const char* name) { return (tmp / "bin" / name).string(); }

    // A pkexec that writes each argument it got on a line of its own, then
    // runs `rest`.
    void pkexec(const std::string& rest) {
        // Each argument goes on its own line in tmp/argv, so argv() compares the whole command
        // line.
        write_script(tmp / "bin/pkexec",
                     "printf '%s\\n' \"$@\" > '" + (tmp / "argv").string() + "'\n" + rest);
    }
    // An empty file: the pkexec scripts here never start the manager, so only its presence in
    // tmp/bin counts.
    void manager(const std::string& name) { write_all(tmp / "bin" / name, ""); }
    std::string argv() { return read_all(tmp / "argv"); }

    TempDir tmp;
    ScopedEnv path;
};

// By these cases apt-get is chosen over dnf and zypper, dnf over zypper, and pacman over zypper;
// each manager gets its own arguments after its absolute path.
TEST_F(PackageManagerTest, FirstManagerInTableOrderRunsThroughPkexecByItsPath) {
    struct Case {
        std::vector<const char*> present;
        std::string argv;
    } cases[] = {
        {{"zypper", "dnf", "apt-get"}, in_bin("apt-get") + "\ninstall\n-y\ngit\n"},
        {{"zypper", "dnf"}, in_bin("dnf") + "\ninstall\n-y\ngit\n"},
        {{"zypper", "pacman"}, in_bin("pacman") + "\n-S\n--noconfirm\ngit\n"},
        {{"zypper"}, in_bin("zypper") + "\n-n\ninstall\ngit\n"},
    };
    for (const Case& c : cases) {
        // tmp/bin is emptied on each pass, so only this case's managers are present.
        fs::remove_all(tmp / "bin");
        fs::create_directories(tmp / "bin");
        pkexec("exit 0\n");
        for (const char* name : c.present) manager(name);
        // Progress is cleared so the check below shows that this call set it.
        set_install_progress("");

        auto result = install();
        EXPECT_TRUE(result) << result.error();
        EXPECT_EQ(argv(), c.argv);
        EXPECT_EQ(install_progress(), "Installing git (asks for this computer's password)");
    }
}

TEST_F(PackageManagerTest, MissingProgramsFailBeforeAnythingRuns) {
    pkexec("exit 0\n");
    set_install_progress("");
    // pkexec is present but no manager, so the manager error comes first and nothing runs.
    EXPECT_EQ(install().error(), kNoManager);
    EXPECT_FALSE(fs::exists(tmp / "argv"));

    fs::remove(tmp / "bin/pkexec");
    manager("apt-get");
    EXPECT_EQ(install().error(), kNoPkexec);

    EXPECT_FALSE(fs::exists(tmp / "argv"));
    // Neither failure set any progress text.
    EXPECT_EQ(install_progress(), "");
}

TEST_F(PackageManagerTest, ProgramsOnThePathAreNeverRun) {
    // The caller's PATH names a pkexec and an apt-get of its own first; only
    // the system folders' programs run, each by its absolute path.
    const std::string evil = (tmp / "evil-ran").string();
    for (const char* name : {"pkexec", "apt-get", "dnf"})
        write_script(tmp / "user-bin" / name, "echo " + std::string(name) + " >> '" + evil + "'\n");
    write_script(tmp / "bin/pkexec",
                 "printf '%s\\n' \"$0\" \"$@\" > '" + (tmp / "argv").string() + "'\n");
    manager("dnf");

    ASSERT_TRUE(install());
    EXPECT_EQ(argv(), in_bin("pkexec") + "\n" + in_bin("dnf") + "\ninstall\n-y\ngit\n");
    // Nothing in tmp/user-bin ran, not even when tmp/bin has no pkexec.
    EXPECT_FALSE(fs::exists(evil));

    fs::remove(tmp / "bin/pkexec");
    EXPECT_EQ(install().error(), kNoPkexec);
    EXPECT_FALSE(fs::exists(evil));
}

TEST_F(PackageManagerTest, FailureTextIsTheLastLineOfTheErrorOutput) {
    struct Case {
        const char* what;
        const char* script;
        const char* error;
    } cases[] = {
        {"several lines, line break at the end",
         "printf 'Reading package lists...\\nE: Unable to locate package\\r\\nE: Could not get "
         "lock\\n' >&2\n"
         "exit 1\n",
         "E: Could not get lock"},
        {"white space around", "printf '\\n  first\\n\\t last one \\n\\n  ' >&2\nexit 100\n",
         "\t last one"},
        {"no error output, only standard output", "echo 'all fine'\nexit 1\n",
         "The install was cancelled."},
        {"white space only", "printf ' \\n\\t\\r\\n' >&2\nexit 126\n",
         "The install was cancelled."},
        {"invalid UTF-8 is replaced", "printf 'bad \\377 byte \\342\\202\\n' >&2\nexit 1\n",
         "bad \xEF\xBF\xBD byte \xEF\xBF\xBD"},
        {"killed by a signal", "kill -9 $$\n", "The install was cancelled."},
    };
    manager("apt-get");
    for (const Case& c : cases) {
        pkexec(c.script);
        auto result = install();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
    }
}

TEST_F(PackageManagerTest, PkexecThatCannotStartGivesTheSystemMessage) {
    manager("dnf");
    // Present but not executable: starting it fails with EACCES, and the system's message is the
    // whole error.
    write_all(tmp / "bin/pkexec", "#!/bin/sh\nexit 0\n");  // not executable
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::system_category().message(EACCES));
}

TEST_F(PackageManagerTest, InstallNeedAnswersThroughTheCallAndKeepsTheLastLine) {
    manager("apt-get");
    pkexec("exit 0\n");
    {
        testing::FakeApp app;
        auto [call, answer] = testing::invocation("install_need", {{"id", "git"}});
        // install_need answers through the call's future, so the test waits on answer with a 30 s
        // bound.
        install_need(app, std::move(call), (tmp / "bin").string());
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        testing::Answer got = answer.get();
        EXPECT_TRUE(got.resolved) << got.error;
        // Success resolves with null.
        EXPECT_TRUE(got.value.is_null());
    }
    pkexec("echo 'Request dismissed' >&2\nexit 126\n");
    {
        testing::FakeApp app;
        auto [call, answer] = testing::invocation("install_need", {{"id", "git"}});
        install_need(app, std::move(call), (tmp / "bin").string());
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        testing::Answer got = answer.get();
        EXPECT_FALSE(got.resolved);
        // A failure rejects with the last line of the error output.
        EXPECT_EQ(got.error, "Request dismissed");
    }
    // Progress keeps the text of the last run; it is not cleared when a run ends.
    EXPECT_EQ(install_progress(), "Installing git (asks for this computer's password)");
}

}  // namespace
}  // namespace bc::setup
