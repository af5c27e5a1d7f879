/*
 * Tests `find_program`, which searches a list of folders and then the home `.local/bin` for a
 * named program, and `check_without_report`, which turns that search into a single Git row for a
 * platform profile. The fixture gives each test a temporary folder, plus a helper that joins
 * folders into a ':'-separated list. The parameterized cases plant a file, a folder named like the
 * program, or a home copy under a fresh temporary folder. They then compare the JSON form of the
 * resulting `SetupCheck` with the expected one.
 */
#include "setup/find_program.h"

#include <gtest/gtest.h>

#include "setup/needs_check.h"
#include "support/test_files.h"

namespace bc::setup {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_all;

class FindProgramTest : public ::testing::Test {
  protected:
    // Puts ':' only between entries, so `{a, b}` gives "a:b" and a single folder gives its path
    // with no separator.
    std::string list(std::initializer_list<fs::path> folders) {
        std::string joined;
        for (const fs::path& folder : folders) {
            if (!joined.empty()) joined += ':';
            joined += folder.string();
        }
        return joined;
    }
    TempDir tmp;
};

// Folder a is never created and both b and c hold git, so a missing folder is passed over and the
// earlier of two hits wins.
TEST_F(FindProgramTest, FirstFolderHoldingAFileWins) {
    write_all(tmp / "b/git", "");
    write_all(tmp / "c/git", "");
    EXPECT_EQ(find_program("git", list({tmp / "a", tmp / "b", tmp / "c"}), std::nullopt),
              tmp / "b/git");
}

// Three decoys sit ahead of the real file: a holds a folder named git, b a link to nothing, and c
// a link to a folder. The second call drops d and expects nothing, so no decoy counts as a
// program.
TEST_F(FindProgramTest, FoldersAndBrokenLinksArePassedOver) {
    fs::create_directories(tmp / "a/git");
    fs::create_directories(tmp / "b");
    fs::create_symlink(tmp / "nowhere", tmp / "b/git");
    fs::create_directories(tmp / "c");
    fs::create_directory_symlink(tmp / "a/git", tmp / "c/git");
    write_all(tmp / "d/git", "");
    EXPECT_EQ(find_program("git", list({tmp / "a", tmp / "b", tmp / "c", tmp / "d"}), std::nullopt),
              tmp / "d/git");
    EXPECT_EQ(find_program("git", list({tmp / "a", tmp / "b", tmp / "c"}), std::nullopt),
              std::nullopt);
}

// The result is the link's own path in the searched folder, not its target, so the name stays git
// rather than git-2.45.
TEST_F(FindProgramTest, ALinkToAFileIsFollowed) {
    write_all(tmp / "real/git-2.45", "");
    fs::create_directories(tmp / "bin");
    fs::create_symlink(tmp / "real/git-2.45", tmp / "bin/git");
    EXPECT_EQ(find_program("git", list({tmp / "bin"}), std::nullopt), tmp / "bin/git");
}

// The four calls trace the order. A hit in the list beats home. A list with no hit falls back to
// home/.local/bin. No list at all still searches home. With neither a list nor a home, nothing is
// found.
TEST_F(FindProgramTest, HomeLocalBinIsSearchedLast) {
    write_all(tmp / "home/.local/bin/git", "");
    write_all(tmp / "usr/git", "");
    EXPECT_EQ(find_program("git", list({tmp / "usr"}), tmp / "home"), tmp / "usr/git");
    EXPECT_EQ(find_program("git", list({tmp / "empty"}), tmp / "home"),
              tmp / "home/.local/bin/git");
    EXPECT_EQ(find_program("git", std::nullopt, tmp / "home"), tmp / "home/.local/bin/git");
    EXPECT_EQ(find_program("git", std::nullopt, std::nullopt), std::nullopt);
}

// The folder name holds a semicolon, so the Windows list quotes it, and the Windows reading keeps
// "odd;name" as one folder. The Unix reading splits only on ':', so it sees one long name that
// exists nowhere.
TEST_F(FindProgramTest, WindowsListsSplitOnSemicolonsOutsideQuotes) {
    write_all(tmp / "odd;name/git.exe", "");
    std::string windows_list = (tmp / "x").string() + ";\"" + (tmp / "odd;name").string() + "\"";
    EXPECT_EQ(find_program("git.exe", windows_list, std::nullopt, proc::PathListStyle::Windows),
              tmp / "odd;name/git.exe");
    // Read as a Unix list the same text names no such folder.
    EXPECT_EQ(find_program("git.exe", windows_list, std::nullopt, proc::PathListStyle::Unix),
              std::nullopt);
}

// Each flag plants the profile's program in one place: `folder_in_path` makes a folder of that
// name in path1, `in_path` a file in path2, and `in_home` a file under home/.local/bin.
struct WithoutReportCase {
    const char* what;
    const PlatformProfile* profile;
    bool in_path, in_home, folder_in_path;
    SetupNeed row;
};

class CheckWithoutReportTest : public ::testing::TestWithParam<WithoutReportCase> {};

TEST_P(CheckWithoutReportTest, LooksForThePlatformsGit) {
    const WithoutReportCase& c = GetParam();
    TempDir tmp;
    const std::string program(c.profile->git_program);
    fs::create_directories(tmp / "path1");
    // path1 comes before path2 in the list, so this folder sits ahead of any real file planted in
    // path2.
    if (c.folder_in_path) fs::create_directories(tmp / "path1" / program);
    if (c.in_path) write_all(tmp / "path2" / program, "");
    if (c.in_home) write_all(tmp / "home/.local/bin" / program, "");
    // The separator follows the profile's path style, so the same two folders are listed correctly
    // for either profile.
    const char separator = c.profile->path_style == proc::PathListStyle::Windows ? ';' : ':';
    std::string path_list = (tmp / "path1").string() + separator + (tmp / "path2").string();

    SetupCheck check = check_without_report(path_list, tmp / "home", *c.profile);
    // The expected check is always supported, with exactly one row and the profile's system name;
    // comparing JSON forms also compares the optional install id.
    EXPECT_EQ(setup_check_to_json(check),
              setup_check_to_json(SetupCheck{true, std::string(c.profile->system), {c.row}}))
        << c.what;
}

// A missing row carries "Not found." and the platform's install id, while a found row has an empty
// how and no install id. The folder case shows that a directory named like the program is no
// match, even ahead of a real file.
const WithoutReportCase kWithoutReportCases[] = {
    {"Windows, on PATH", &kWindowsProfile, true, false, false, {"Git for Windows", true, "", {}}},
    {"Windows, only in home",
     &kWindowsProfile,
     false,
     true,
     false,
     {"Git for Windows", true, "", {}}},
    {"Windows, a folder named git.exe",
     &kWindowsProfile,
     false,
     false,
     true,
     {"Git for Windows", false, "Not found.", "git-for-windows"}},
    {"Windows, folder first, file later",
     &kWindowsProfile,
     true,
     false,
     true,
     {"Git for Windows", true, "", {}}},
    {"Linux, on PATH", &kLinuxProfile, true, false, false, {"git", true, "", {}}},
    {"Linux, only in home", &kLinuxProfile, false, true, false, {"git", true, "", {}}},
    {"Linux, nowhere", &kLinuxProfile, false, false, false, {"git", false, "Not found.", "git"}},
};

INSTANTIATE_TEST_SUITE_P(Profiles, CheckWithoutReportTest,
                         ::testing::ValuesIn(kWithoutReportCases));

}  // namespace
}  // namespace bc::setup
