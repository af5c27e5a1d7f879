// The Git for Windows install on this system, with a stand-in curl.exe on a
// PATH of the test's own and a stand-in installer (a shell script) as the
// download. The record under test carries the stand-in's own digest.
#include "setup/git_for_windows.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/test_files.h"

namespace bc::setup {
namespace {

namespace fs = std::filesystem;

using test::read_all;
using test::ScopedEnv;
using test::TempDir;
using test::write_all;
using test::write_script;

// The URL curl must be given; record() copies it into the installer entry.
constexpr const char* kUrl =
    "https://github.com/git-for-windows/git/releases/download/v2.56.0.windows.2/"
    "Git-2.56.0.2-64-bit.exe";
constexpr const char* kMismatch =
    "The install did not finish: the download did not match Git for Windows' published file.";

// SHA-256 of bytes as 64 lowercase hex characters; the buffer has one byte more for the
// terminating NUL that sodium_bin2hex writes. Tests use it to give record() the digest of exactly
// the bytes they will serve.
std::string sha256_hex(const std::string& bytes) {
    if (sodium_init() < 0) std::abort();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Builds the record text for version 2.56.0.2. The default size sets the progress total: 66763664
// bytes shows as 66 MB, so a megabyte here is a million bytes and the fraction is dropped.
std::string record(const std::string& sha256, std::uint64_t size = 66763664) {
    return R"({"version":"2.56.0.2","installer":{"name":"Git-2.56.0.2-64-bit.exe","url":")" +
           std::string(kUrl) + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + sha256 +
           R"("}})";
}

class GitForWindowsTest : public ::testing::Test {
  protected:
    // tmp is declared first, so it exists before path reads it. PATH holds only tmp/bin, so
    // curl.exe is found there or not at all, and the three install places all lie under tmp.
    GitForWindowsTest() : path("PATH", (tmp / "bin").string()) {
        fs::create_directories(tmp / "bin");
        places.temp_dir = tmp / "temp";
        places.local_app_data = tmp / "local";
        places.program_files = tmp / "pf";
        // The stand-in installer: notes its arguments, puts git.exe where a
        // per-user install would, and ends with the code in the file "code".
        payload =
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > '" +
            (tmp / "installer-args").string() +
            "'\n"
            "/usr/bin/mkdir -p '" +
            (tmp / "local/Programs/Git/cmd").string() +
            "'\n"
            "/usr/bin/touch '" +
            (tmp / "local/Programs/Git/cmd/git.exe").string() +
            "'\n"
            "read code < '" +
            (tmp / "code").string() +
            "'\n"
            "exit $code\n";
        // The payload is both the expected download and, once run, the installer;
        // sha256_hex(payload) is what the records below carry.
        write_all(tmp / "payload", payload);
        // The installer exits with whatever this file holds; a test writes 1 here to make it fail.
        write_all(tmp / "code", "0\n");
    }

    // Where the download lands: temp_dir/brindlecove-git plus the installer name from the record.
    // Tests write here directly to act as an earlier download.
    fs::path installer() const { return tmp / "temp/brindlecove-git/Git-2.56.0.2-64-bit.exe"; }

    // A curl.exe that notes its arguments and what it found under the output
    // name, then runs `body` ($3 is the output file).
    void curl(const std::string& body) {
        // By the argument order checked below (-fsSL, -o, path, URL), $3 is the output path.
        // curl-saw is written only if that file already exists when curl starts.
        write_script(tmp / "bin/curl.exe", "printf '%s\\n' \"$@\" > '" +
                                               (tmp / "curl-args").string() +
                                               "'\n"
                                               "if [ -e \"$3\" ]; then echo present > '" +
                                               (tmp / "curl-saw").string() + "'; fi\n" + body);
    }
    // A curl body that copies the payload to the output path, so the download matches the record's
    // digest.
    std::string copy_payload() const {
        return "/usr/bin/cp '" + (tmp / "payload").string() + "' \"$3\"\n";
    }

    // lines is cleared first, so it holds only the progress lines of this one call.
    Result<> install(const std::string& record_text) {
        lines.clear();
        return install_git_for_windows(record_text, places,
                                       [this](std::string line) { lines.push_back(line); });
    }
    // Only the payload script writes installer-args, so its presence means the installer ran.
    bool ran_installer() const { return fs::exists(tmp / "installer-args"); }

    TempDir tmp;
    ScopedEnv path;
    GitInstallPlaces places;
    std::string payload;
    std::vector<std::string> lines;
};

TEST_F(GitForWindowsTest, DownloadsChecksInstallsAndPutsGitOnPath) {
    // Half a second with nothing, then 2.5 MB of something else, then the file.
    curl("/usr/bin/sleep 0.5\n/usr/bin/head -c 2500000 /dev/zero > \"$3\"\n/usr/bin/sleep 0.9\n" +
         copy_payload());
    auto result = install(record(sha256_hex(payload)));
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(read_all(tmp / "curl-args"),
              "-fsSL\n-o\n" + installer().string() + "\n" + kUrl + "\n");
    EXPECT_EQ(read_all(tmp / "installer-args"),
              "/VERYSILENT\n/NORESTART\n/NOCANCEL\n/SP-\n/SUPPRESSMSGBOXES\n/CURRENTUSER\n");
    ASSERT_GE(lines.size(), 3u);
    // The first line comes before curl has written anything, so 0 MB are done.
    EXPECT_EQ(lines.front(), "Downloading Git for Windows 2.56 (0 of 66 MB)");
    // The 2500000 zero bytes sit under the output name for 0.9 s, so progress must follow the
    // partial file: 2.5 million bytes shows as 2.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Downloading Git for Windows 2.56 (2 of 66 MB)"),
        lines.end());
    EXPECT_EQ(lines.back(), "Installing Git for Windows 2.56");
    // After a successful install the downloaded installer is removed.
    EXPECT_FALSE(fs::exists(installer()));
    // The payload put git.exe under local/Programs/Git/cmd, so that folder now comes before the
    // old PATH.
    EXPECT_EQ(std::getenv("PATH"),
              (tmp / "local/Programs/Git/cmd").string() + ":" + (tmp / "bin").string());
    // The folder holding a file that is run later is this user's alone.
    struct stat info {};
    ASSERT_EQ(::stat((tmp / "temp/brindlecove-git").c_str(), &info), 0);
    // No group or other permission bits may be set on the download folder.
    EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(GitForWindowsTest, CompleteDownloadIsReusedWithoutCurl) {
    // A complete earlier download with the right digest is installed as it is: curl never runs and
    // no download line appears.
    write_all(installer(), payload);
    curl("exit 0\n");
    auto result = install(record(sha256_hex(payload)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(fs::exists(tmp / "curl-args"));
    EXPECT_EQ(lines, std::vector<std::string>{"Installing Git for Windows 2.56"});
    EXPECT_TRUE(ran_installer());
    EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(GitForWindowsTest, ForeignFileIsDeletedAndDownloadedAgain) {
    // The first 20 bytes of the payload fail the digest, so the file must be gone before curl is
    // started.
    write_all(installer(), payload.substr(0, 20));
    curl(copy_payload());
    auto result = install(record(sha256_hex(payload)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::exists(tmp / "curl-args"));
    EXPECT_FALSE(fs::exists(tmp / "curl-saw")) << "the old file was still there when curl started";
    EXPECT_TRUE(ran_installer());
}

TEST_F(GitForWindowsTest, DigestMismatchDeletesTheFileAndRunsNothing) {
    // curl succeeds but serves other bytes.
    curl("echo 'not the installer' > \"$3\"\n");
    EXPECT_EQ(install(record(sha256_hex(payload))).error(), kMismatch);
    EXPECT_FALSE(fs::exists(installer()));
    EXPECT_FALSE(ran_installer());
}

TEST_F(GitForWindowsTest, WithoutAPublishedDigestNothingIsFetchedOrRun) {
    write_all(installer(), payload);
    curl(copy_payload());
    // Empty, right length but uppercase, and one character short: each is refused before curl or
    // the installer runs, even though a matching file is already in place.
    for (const std::string& digest :
         {std::string(), std::string(64, 'A'), sha256_hex(payload).substr(1)}) {
        EXPECT_EQ(install(record(digest)).error(),
                  "This build of Brindlecove cannot install Git for Windows: it carries no digest "
                  "to check the download against. Install Git for Windows yourself, then check "
                  "again.");
        EXPECT_FALSE(fs::exists(tmp / "curl-args"));
        EXPECT_FALSE(ran_installer());
        EXPECT_TRUE(lines.empty());
    }
}

TEST_F(GitForWindowsTest, FailedDownloadLeavesThePartialFile) {
    // Unlike the mismatch and runaway cases, a failing curl leaves its partial file where it is.
    curl("echo partial > \"$3\"\nexit 22\n");
    EXPECT_EQ(install(record(sha256_hex(payload))).error(), "The download did not finish.");
    EXPECT_EQ(read_all(installer()), "partial\n");
    EXPECT_FALSE(ran_installer());
}

TEST_F(GitForWindowsTest, MissingCurlIsADownloadThatDidNotStart) {
    // No curl.exe is in tmp/bin, the only PATH folder, so starting it fails with ENOENT and that
    // system message is quoted.
    EXPECT_EQ(install(record(sha256_hex(payload))).error(),
              "The download did not start (" + std::system_category().message(ENOENT) + ").");
}

TEST_F(GitForWindowsTest, RunawayDownloadIsStopped) {
    // curl writes 1100000 bytes against a record size of 100 and then sleeps 30 s; the install
    // must stop it well within 20 s and delete the file.
    curl("/usr/bin/head -c 1100000 /dev/zero > \"$3\"\nexec /usr/bin/sleep 30\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(install(record(sha256_hex(payload), 100)).error(), "The download did not finish.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(GitForWindowsTest, InstallerFailuresAreReportedAndTheFileDeleted) {
    const std::string original_path = std::getenv("PATH");
    // The payload still creates git.exe before exiting with 1, yet PATH must stay as it was after
    // a failed install.
    write_all(tmp / "code", "1\n");
    write_all(installer(), payload);
    EXPECT_EQ(install(record(sha256_hex(payload))).error(), "Git's installer stopped with code 1.");
    EXPECT_FALSE(fs::exists(installer()));
    EXPECT_EQ(std::getenv("PATH"), original_path);

    // A Unix child can also be ended by a signal; it has no code to show.
    std::string killed = "#!/bin/sh\nkill -9 $$\n";
    write_all(installer(), killed);
    // A killed installer is reported by signal number and name instead of an exit code, and its
    // file is removed too.
    EXPECT_EQ(install(record(sha256_hex(killed))).error(),
              "Git's installer stopped (signal: 9 (SIGKILL)).");
    EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(GitForWindowsTest, InstallerThatCannotStartStaysForTheNextAttempt) {
    // The digest matches, but the system cannot execute the file: ENOEXEC is reported and the file
    // is kept, unlike the failures after the installer started.
    std::string not_a_program = "MZ this is no program for this system\n";
    write_all(installer(), not_a_program);
    auto result = install(record(sha256_hex(not_a_program)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Git's installer did not start (" + std::system_category().message(ENOEXEC) + ").");
    EXPECT_TRUE(fs::exists(installer()));
}

TEST_F(GitForWindowsTest, DownloadFolderOfSomeoneElseIsRefused) {
    fs::create_directories(tmp / "elsewhere");
    fs::create_directories(places.temp_dir);
    // brindlecove-git is a symlink to another folder that holds a matching installer; the install
    // must refuse it without running anything.
    fs::create_directory_symlink(tmp / "elsewhere", places.temp_dir / "brindlecove-git");
    write_all(tmp / "elsewhere/Git-2.56.0.2-64-bit.exe", payload);
    auto result = install(record(sha256_hex(payload)));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("is not this user's own folder"), std::string::npos)
        << result.error();
    EXPECT_FALSE(ran_installer());

    if (::geteuid() == 0) {  // only root can hand a folder to another user
        fs::remove(places.temp_dir / "brindlecove-git");
        fs::create_directories(places.temp_dir / "brindlecove-git");
        // Once the folder is chowned to user and group 65534 it is not this user's, and the
        // install must fail.
        ASSERT_EQ(::chown((places.temp_dir / "brindlecove-git").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(install(record(sha256_hex(payload))));
        EXPECT_FALSE(ran_installer());
    }
}

TEST_F(GitForWindowsTest, PutGitOnPathOnlyWhenGitIsNotFound) {
    // Each case sets where git.exe exists and names the folder expected first on PATH afterwards.
    struct Case {
        const char* what;
        bool on_path, in_local, in_program_files;
        const char* first;  // the folder now first on PATH, relative to tmp; null: PATH unchanged
    } cases[] = {
        {"already on PATH", true, true, true, nullptr},
        {"only per-user", false, true, false, "local/Programs/Git/cmd"},
        {"only for all users", false, false, true, "pf/Git/cmd"},
        {"per-user first", false, true, true, "local/Programs/Git/cmd"},
        {"nowhere", false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        fs::remove_all(tmp / "local");
        fs::remove_all(tmp / "pf");
        fs::remove(tmp / "bin/git.exe");
        if (c.on_path) write_all(tmp / "bin/git.exe", "");
        if (c.in_local) write_all(tmp / "local/Programs/Git/cmd/git.exe", "");
        if (c.in_program_files) write_all(tmp / "pf/Git/cmd/git.exe", "");
        // PATH is reset on each pass; the /nowhere entry checks that existing entries stay, in
        // order, behind anything added.
        ScopedEnv reset("PATH", (tmp / "bin").string() + ":/nowhere");

        put_git_on_path(places);
        std::string expected = (tmp / "bin").string() + ":/nowhere";
        // In per-user first, both folders hold git.exe but only local is added: one folder at
        // most, the per-user one first.
        if (c.first) expected = (tmp / c.first).string() + ":" + expected;
        EXPECT_EQ(std::getenv("PATH"), expected) << c.what;
    }
}

TEST_F(GitForWindowsTest, PutGitOnPathSkipsUnsetFoldersAndEmptyPath) {
    write_all(tmp / "pf/Git/cmd/git.exe", "");
    // With local_app_data unset, only program_files is searched.
    places.local_app_data.reset();
    // PATH is unset entirely, not set to an empty string.
    ScopedEnv unset("PATH", std::nullopt);
    put_git_on_path(places);
    // No stray empty entry: that would put the working folder on the search path.
    EXPECT_EQ(std::getenv("PATH"), (tmp / "pf/Git/cmd").string());

    // With both places unset there is nowhere to look, and PATH stays as it was.
    places.program_files.reset();
    ScopedEnv reset("PATH", "/nowhere");
    put_git_on_path(places);
    EXPECT_STREQ(std::getenv("PATH"), "/nowhere");
}

}  // namespace
}  // namespace bc::setup
