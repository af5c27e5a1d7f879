// Runs the build-time generator on small fixtures: what it accepts, what it
// refuses with a message, and the hashes it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_files.h"
#include "test_support.h"

namespace bc::ctx {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::write_all;
using testing::csp_sha256;

// Each test gets a new temporary tree containing an app configuration, one capability and two
// pages. run() then calls the generator through the shell and captures what it produces.
class EmbedToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The real 32x32 icon is copied so that the file named in bundle_icons exists in the
        // fixture.
        fs::create_directories(m_dir / "config" / "icons");
        fs::create_directories(m_dir / "pages");
        fs::copy_file(fs::path(BRINDLE_SOURCE_DIR) / "config" / "icons" / "32x32.png",
                      m_dir / "config" / "icons" / "32x32.png");
        write("config/app.json", R"({
          "product_name": "P", "version": "1.2.3", "identifier": "p.desktop",
          "content_security_policy": "script-src 'self'", "pages_folder": "../pages",
          "bundle_icons": ["icons/32x32.png"], "notices_file": "n.txt", "external_programs": [],
          "identity": {"authors": "", "description": "d", "package_name": "p"},
          "commands": ["retry", "quit_now"],
          "plugin_settings": {"b": 1, "a": 2}
        })");
        // The capability grants allow-retry to window main, and retry is one of the two configured
        // commands, so this configuration is valid.
        write("config/main.json",
              R"({"identifier": "main", "windows": ["main"], "permissions": ["allow-retry"]})");
        write("pages/app.js", "export const x = 1;\n");
        write("pages/index.html",
              "<p>hi</p><script type=\"module\">\nimport './app.js';\n</script>\n");
    }
    void write(const std::string& rel, const std::string& text) { write_all(m_dir / rel, text); }

    // Runs the tool over the given pages; gives its exit status, keeps its
    // standard error in m_error and its output in m_output.
    int run(const std::vector<std::string>& pages,
            const std::string& capability = "config/main.json") {
        // Each path is single-quoted so the shell keeps it as one word.
        std::string command =
            std::string("'") + BRINDLE_EMBED_TOOL + "' --out '" + (m_dir / "out.cpp").string() +
            "' --config '" + (m_dir / "config/app.json").string() + "' --pages '" +
            (m_dir / "pages").string() + "' --capability '" + (m_dir / capability).string() + "'";
        for (const auto& page : pages) command += " --page '" + page + "'";
        command += " 2>'" + (m_dir / "stderr.txt").string() + "'";
        // std::system returns a wait status. WIFEXITED checks for a normal exit, and a run killed
        // by a signal is reported as -1.
        const int status = std::system(command.c_str());
        m_error = read_all(m_dir / "stderr.txt");
        // out.cpp is read only when it exists, so a run that writes nothing gives an empty output
        // rather than failing on a missing file.
        m_output = fs::exists(m_dir / "out.cpp") ? read_all(m_dir / "out.cpp") : "";
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // m_temp is declared before m_dir, so the folder exists before m_dir copies its path.
    test::TempDir m_temp{"embed-tool"};
    const fs::path m_dir = m_temp.path();
    std::string m_error, m_output;
};

TEST_F(EmbedToolTest, WritesTablesWithTheHashesOfTheScripts) {
    ASSERT_EQ(run({"index.html", "app.js"}), 0) << m_error;
    // The hash covers the exact text between the script tags, including both newlines, and the
    // whole module file.
    EXPECT_NE(m_output.find(csp_sha256("\nimport './app.js';\n")), std::string::npos);
    EXPECT_NE(m_output.find(csp_sha256("export const x = 1;\n")), std::string::npos);
    EXPECT_NE(m_output.find("{\"/index.html\", "), std::string::npos);
    EXPECT_NE(m_output.find(".version = \"1.2.3\""), std::string::npos);
    // The capability is written as a row that points to generated arrays for its windows and
    // permissions.
    EXPECT_NE(m_output.find("{\"main\", kWindows0, kPermissions0}"), std::string::npos);
    // Plug-in settings keep the order of the file.
    EXPECT_NE(m_output.find(R"({\042b\042:1,\042a\042:2})"), std::string::npos) << m_output;
}

// With no pages the tool still succeeds. A page with two inline scripts is refused with that
// count, and a page with none is refused by name.
TEST_F(EmbedToolTest, PagesMayBeMissingButAPageNeedsItsScript) {
    ASSERT_EQ(run({}), 0) << m_error;  // no pages yet: empty tables

    write("pages/two.html", "<script type=\"module\">a</script><script type=\"module\">b</script>");
    EXPECT_NE(run({"index.html", "two.html"}), 0);
    EXPECT_NE(m_error.find("two.html"), std::string::npos) << m_error;
    EXPECT_NE(m_error.find("2 inline scripts"), std::string::npos) << m_error;

    write("pages/none.html", "<p>no script</p>");
    EXPECT_NE(run({"none.html"}), 0);
    EXPECT_NE(m_error.find("none.html"), std::string::npos) << m_error;
}

TEST_F(EmbedToolTest, RefusesBrokenConfiguration) {
    // Asking for a page file that does not exist fails, and the message names it.
    EXPECT_NE(run({"missing.js"}), 0);
    EXPECT_NE(m_error.find("missing.js"), std::string::npos) << m_error;

    write("config/typo.json",
          R"({"identifier": "t", "windows": ["main"], "permissions": ["allow-quit_now"]})");
    // The underscore in "allow-quit_now" matches no permission, so the capability is refused.
    EXPECT_NE(run({}, "config/typo.json"), 0);
    EXPECT_NE(m_error.find("allow-quit_now"), std::string::npos) << m_error;

    // An app.json with only product_name is rejected, and the message reports the missing field.
    write("config/app.json", R"({"product_name": "P"})");
    EXPECT_NE(run({}), 0);
    EXPECT_NE(m_error.find("is missing"), std::string::npos) << m_error;
}

}  // namespace
}  // namespace bc::ctx
