// An update from end to end: the real program, copied into a folder of its
// own as an installed copy, finds a newer release signed at test time on a
// loopback release server, downloads it, swaps its folder for the release's
// and starts again from it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "flow_fixture.h"
#include "harness.h"

namespace bc::e2e {
namespace {

namespace flow = update::testing;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool loaded(const AppUnderTest& app, const std::string& window) {
    auto page = app.eval(window, "return [document.readyState, location.href];");
    return page && *page == Json::array({"complete", app.window(window).value("url", "")});
}

bool click(const AppUnderTest& app, const std::string& command) {
    auto clicked = app.eval("update", "const b = document.querySelector('button[data-call=" + command +
                                          "]'); if (!b) return false; setTimeout(() => b.click(), 0); return true;");
    return clicked && *clicked == true;
}

TEST(UpdateTest, ANewerSignedReleaseIsInstalledAndTheProgramStartsAgainFromIt) {
    // The installed copy: the program with the service program and its page.
    const auto root = make_temp_dir("bc-e2e-installed");
    const auto installed = root / "app";
    std::filesystem::copy(app_binary().parent_path(), installed,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    std::filesystem::rename(installed / "brindlecove-desktop-e2e", installed / "brindlecove-desktop");

    // Release 0.1.7: a program that records that it ran.
    const auto ran = root / "ran.txt";
    const auto archive =
        flow::installer_archive("0.1.7", true, "#!/bin/sh\necho \"started from $0\" > '" + ran.string() + "'\n");
    const std::string archive_text(archive.begin(), archive.end());
    flow::ReleaseServer server;
    server.put_installer("/brindlecove-0.1.7.tar.gz", archive);
    server.put_list("stable", flow::channel_list("0.1.7", 3, server.address("/brindlecove-0.1.7.tar.gz"),
                                                 flow::ReleaseKey::get().sign(archive_text))
                                  .dump());

    Desktop desktop;
    AppOptions options = with_env({{"BRINDLECOVE_STANDIN_FOUND", "all"},
                                   {"BRINDLECOVE_UPDATE_URL", server.base()},
                                   {"BRINDLECOVE_E2E_RELEASE_KEY", flow::ReleaseKey::get().pubkey()}});
    options.binary = installed / "brindlecove-desktop";
    AppUnderTest app(desktop, options);

    // The user asks for a check (the tray's item): the update window offers 0.1.7.
    ASSERT_TRUE(app.probe(Json{{"op", "start_check"}}));
    ASSERT_TRUE(wait_until([&] { return app.window("update").value("exists", false) && loaded(app, "update"); }, 30s))
        << app.stderr_text();
    ASSERT_TRUE(wait_until([&] { return click(app, "update_now"); }, 20s))
        << app.eval("update", "return document.body.innerText;").value_or(Json()).dump();

    // Downloaded and verified: restart and update. (The click's answer may
    // never come: the program stops its service, installs and starts anew.)
    ASSERT_TRUE(wait_until(
        [&] {
            auto found = app.eval("update", "return !!document.querySelector('button[data-call=update_restart]');");
            return found && *found == true;
        },
        30s))
        << app.eval("update", "return document.body.innerText;").value_or(Json()).dump();
    (void)click(app, "update_restart");

    // The program that runs now is the release's, from the swapped-in folder.
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->text(), "exit code: 0");
    EXPECT_EQ(read_text(ran), "started from " + (installed / "brindlecove-desktop").string() + "\n");
    EXPECT_EQ(read_text(installed / "release.txt"), "0.1.7");
    EXPECT_FALSE(std::filesystem::exists(installed / "brindlecove"));  // the old folder is gone
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace bc::e2e
