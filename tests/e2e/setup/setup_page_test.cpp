// The prerequisite check in the real program: git hidden from the search path
// leads to the setup page; Install runs the package manager through a
// stand-in pkexec, and the service page follows.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"

namespace bc::e2e {
namespace {

bool at(const AppUnderTest& app, const std::string& fragment) {
    const std::string url = app.window("main").value("url", "");
    if (url.find(fragment) == std::string::npos) return false;
    auto page = app.eval("main", "return [document.readyState, location.href];");
    return page && *page == Json::array({"complete", url});
}

TEST(SetupPageTest, MissingGitIsInstalledFromThePageAndTheServiceStarts) {
    // A search path with what the service needs except git, and a package
    // manager that "installs" git by linking the real one into it.
    const auto bin = make_temp_dir("bc-e2e-bin");
    for (const char* tool : {"bash", "python3", "sh"}) {
        std::error_code ec;
        std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, bin / tool, ec);
    }
    test::write_script(bin / "pkexec", "printf '%s\\n' \"$*\" > '" +
                                           (bin / "pkexec-args").string() + "'\nexec \"$@\"\n");
    test::write_script(bin / "apt-get",
                       "echo 'Reading package lists...'\n/bin/sleep 1\necho 'Setting up git'\n"
                       "/bin/sleep 1\n/bin/ln -s /usr/bin/git '" +
                           (bin / "git").string() + "'\n");

    Desktop desktop;
    AppUnderTest app(
        desktop,
        with_env({{"BRINDLECOVE_STANDIN_FOUND", "systemd-user,cgroups-v2,systemd-scope,ss,setsid"},
                  {"PATH", bin.string()},
                  {"BRINDLECOVE_E2E_PROGRAM_FOLDERS", bin.string()}}));
    ASSERT_TRUE(wait_until([&] { return at(app, "setup.html"); }, 30s)) << app.stderr_text();
    auto rows = app.eval("main", "return document.querySelectorAll('button.ins').length;");
    ASSERT_TRUE(rows);
    ASSERT_EQ(*rows, 1) << app.eval("main", "return document.body.innerText;")->dump();

    ASSERT_TRUE(app.eval("main", "document.querySelector('button.ins').click(); return 1;"));
    // The install's progress line shows while the package manager runs.
    EXPECT_TRUE(wait_until(
        [&] {
            auto text = app.eval("main", "return document.body.innerText;");
            return text && text->is_string() &&
                   text->get<std::string>().find(
                       "Installing git (asks for this computer's password)") != std::string::npos;
        },
        10s));
    // Then the page checks again and the service starts.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string url = app.window("main").value("url", "");
            return url.rfind("http://127.0.0.1:", 0) == 0;
        },
        40s))
        << app.window("main").dump();

    std::ifstream args(bin / "pkexec-args");
    std::string line;
    std::getline(args, line);
    // pkexec is handed the package manager by its absolute path.
    EXPECT_EQ(line, (bin / "apt-get").string() + " install -y git");
    std::filesystem::remove_all(bin);
}

}  // namespace
}  // namespace bc::e2e
