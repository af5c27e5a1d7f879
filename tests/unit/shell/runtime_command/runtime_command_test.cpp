/*
 * Checks how resolve_runtime_command chooses between the packaged program and the development
 * command. SetUp lays out an installed application in a temporary folder; resolve() feeds that
 * layout and a map-backed environment to the resolver, and packaged() and dev() build the commands
 * it should return. A development source variable always wins; otherwise any missing or malformed
 * packaged part falls back quietly to the development command rooted at the build-time source
 * folder.
 */
#include "shell/runtime_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/test_files.h"

namespace fs = std::filesystem;
using bc::shell::RuntimeCommand;

namespace {

// An installed application: bin/brindlecove-desktop with bin/brindlecove
// beside it, and res/runtime/dist/index.html.
class RuntimeCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_exe = m_root / "bin" / "brindlecove-desktop";
        m_program = m_root / "bin" / "brindlecove";
        m_resources = m_root / "res";
        fs::create_directories(m_root / "bin");
        fs::create_directories(m_resources / "runtime" / "dist");
        touch(m_exe);
        touch(m_program);
        touch(m_resources / "runtime" / "dist" / "index.html");
    }

    static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

    // The map is copied into the getter, which answers nullopt for absent names and the stored
    // string for present ones, so an empty value still counts as set.
    static bc::shell::EnvGetter env_of(std::map<std::string, std::string> vars) {
        return [vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }

    RuntimeCommand resolve(std::map<std::string, std::string> vars = {}) const {
        return bc::shell::resolve_runtime_command(m_resources, m_exe, env_of(std::move(vars)));
    }
    RuntimeCommand packaged() const {
        // The packaged command runs the program beside the executable with no args or cwd, and
        // res/runtime as its app folder.
        return RuntimeCommand{m_program, {}, std::nullopt, m_resources / "runtime", true};
    }
    // Development always runs server/start.ts with ExperimentalWarning off, from the given folder,
    // with no app folder and not packaged.
    static RuntimeCommand dev(fs::path program, fs::path cwd) {
        return RuntimeCommand{std::move(program),
                              {"--disable-warning=ExperimentalWarning", "server/start.ts"},
                              std::move(cwd),
                              std::nullopt,
                              false};
    }
    // The build-time source root, as the development command reports it.
    static fs::path source_root() { return *bc::shell::dev_runtime_command(env_of({})).cwd; }

    bc::test::TempDir m_temp{"brindle-cmd"};
    fs::path m_root = m_temp.path();
    fs::path m_exe, m_program, m_resources;
};

TEST_F(RuntimeCommandTest, PackagedWhenEverythingIsInPlace) {
    EXPECT_EQ(resolve(), packaged());
    // Development variables other than the source leave it packaged.
    EXPECT_EQ(resolve({{"BRINDLECOVE_DEV_NODE", "/opt/node"}}), packaged());
}

TEST_F(RuntimeCommandTest, DevelopmentSourceAlwaysWins) {
    struct Case {
        std::map<std::string, std::string> env;
        RuntimeCommand expected;
    };
    // Even empty values count: an empty source gives an empty cwd, and an empty node gives an
    // empty program rather than the default node.
    const Case cases[] = {
        {{{"BRINDLECOVE_DEV_SOURCE", "/src/brindlecove"}}, dev("node", "/src/brindlecove")},
        {{{"BRINDLECOVE_DEV_SOURCE", ""}}, dev("node", "")},
        {{{"BRINDLECOVE_DEV_SOURCE", "/s"}, {"BRINDLECOVE_DEV_NODE", "/opt/node/bin/node"}},
         dev("/opt/node/bin/node", "/s")},
        {{{"BRINDLECOVE_DEV_SOURCE", "/s"}, {"BRINDLECOVE_DEV_NODE", ""}}, dev("", "/s")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve(c.env), c.expected) << c.expected.program << " " << *c.expected.cwd;
    }
}

TEST_F(RuntimeCommandTest, FallsBackToDevelopmentSilentlyWhenAPackagedPartIsMissing) {
    const RuntimeCommand fallback = dev("node", source_root());
    EXPECT_TRUE(source_root().is_absolute());

    auto no_resources = bc::shell::resolve_runtime_command(std::nullopt, m_exe, env_of({}));
    EXPECT_EQ(no_resources, fallback);
    auto no_exe = bc::shell::resolve_runtime_command(m_resources, std::nullopt, env_of({}));
    EXPECT_EQ(no_exe, fallback);
    // An executable path with no folder part leaves nowhere to find bin/brindlecove beside it, so
    // this falls back too.
    auto bare_exe = bc::shell::resolve_runtime_command(m_resources, "desktop", env_of({}));
    EXPECT_EQ(bare_exe, fallback);

    fs::remove(m_resources / "runtime" / "dist" / "index.html");
    EXPECT_EQ(resolve(), fallback);
    // A folder named index.html does not count; the page must be a file.
    fs::create_directory(m_resources / "runtime" / "dist" / "index.html");
    EXPECT_EQ(resolve(), fallback);
    fs::remove(m_resources / "runtime" / "dist" / "index.html");
    touch(m_resources / "runtime" / "dist" / "index.html");

    fs::remove(m_program);
    EXPECT_EQ(resolve(), fallback);
    // Likewise the program must be a file, and a link to nothing is treated as missing.
    fs::create_directory(m_program);
    EXPECT_EQ(resolve(), fallback);
    fs::remove(m_program);
    fs::create_symlink(m_root / "nowhere", m_program);  // dangling
    EXPECT_EQ(resolve(), fallback);
    fs::remove(m_program);

    // A link to a real program file is followed.
    touch(m_root / "real-program");
    fs::create_symlink(m_root / "real-program", m_program);
    // The packaged command still names the link's own path, not the file it points to.
    EXPECT_EQ(resolve(), packaged());
}

TEST_F(RuntimeCommandTest, DevelopmentNodeDefaultsToTheBareName) {
    // Without BRINDLECOVE_DEV_NODE the program is the bare name node.
    auto command = bc::shell::dev_runtime_command(env_of({}));
    EXPECT_EQ(command.program, "node");
    EXPECT_FALSE(command.packaged);
    EXPECT_FALSE(command.app_dir);
}

}  // namespace
