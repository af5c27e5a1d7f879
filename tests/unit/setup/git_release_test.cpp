/*
 * Tests the built-in release record, `short_version`, the installer's exit and start messages, and
 * file hashing. `read_git_release` returns either a release or a non-empty error text.
 * `file_sha256_hex` is checked against a one-shot libsodium SHA-256 of the same bytes, and
 * `is_sha256_hex` against the exact digest form. A temporary folder holds the hashed files, a
 * missing path, a folder and a FIFO.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include "setup/file_sha256.h"
#include "setup/git_for_windows.h"
#include "support/strict_json.h"
#include "support/test_files.h"

namespace bc::setup {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_all;

// The record compiled into the program must parse and carry the expected version, installer name,
// address and size.
TEST(GitReleaseTest, BuiltInRecordReads) {
    auto release = read_git_release(kGitReleaseRecord);
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version, "2.56.0.2");
    EXPECT_EQ(short_version(release->version), "2.56");
    EXPECT_EQ(release->installer.name, "Git-2.56.0.2-64-bit.exe");
    EXPECT_EQ(release->installer.url,
              "https://github.com/git-for-windows/git/releases/download/v2.56.0.windows.2/"
              "Git-2.56.0.2-64-bit.exe");
    EXPECT_EQ(release->installer.size, 66763664u);
    // A digest is either a real one set by the build or none at all.
    EXPECT_TRUE(release->installer.sha256.empty() || is_sha256_hex(release->installer.sha256));

    // Two-space indentation and CRLF line ends: 653 bytes with both digests set.
    auto whole = json::parse_strict(kGitReleaseRecord);
    ASSERT_TRUE(whole);
    // Each digest is either empty or 64 characters, so this sum is 0, 64 or 128.
    std::size_t digests = (*whole)["installer"]["sha256"].get<std::string>().size() +
                          (*whole)["source"]["sha256"].get<std::string>().size();
    // Adding 128 and subtracting the digests actually present gives the size with both digests
    // filled in. The check therefore holds whether the build set the digests or left them empty:
    // with both set, `digests` is 128 and the record is itself 653 bytes.
    EXPECT_EQ(kGitReleaseRecord.size() + 128 - digests, 653u);
    // Pins the record's opening brace and CRLF line end, so a change of line-end style shows up
    // here.
    EXPECT_EQ(kGitReleaseRecord.substr(0, 3), "{\r\n");
}

TEST(GitReleaseTest, RecordsOfTheWrongShapeDoNotRead) {
    // "ab" is no 64-digit digest, yet the good record built from it reads, so the reader checks
    // that sha256 is text but not its form.
    const std::string good_installer =
        R"("name":"g.exe","url":"https://example.test/g.exe","size":5,"sha256":"ab")";
    // In order, these fail on: not JSON; not an object; no version; a numeric version; a repeated
    // version key; no installer; an installer that is a list; no name; a size that is negative,
    // fractional or text; a null digest; and a name that is or climbs to a parent folder.
    const std::string bad[] = {
        "not json",
        "[]",
        R"({"installer":{)" + good_installer + "}}",
        R"({"version":2,"installer":{)" + good_installer + "}}",
        R"({"version":"2.5","version":"2.6","installer":{)" + good_installer + "}}",
        R"({"version":"2.5"})",
        R"({"version":"2.5","installer":[]})",
        R"({"version":"2.5","installer":{"url":"u","size":5,"sha256":"ab"}})",
        R"({"version":"2.5","installer":{"name":"g","url":"u","size":-5,"sha256":"ab"}})",
        R"({"version":"2.5","installer":{"name":"g","url":"u","size":5.5,"sha256":"ab"}})",
        R"({"version":"2.5","installer":{"name":"g","url":"u","size":"5","sha256":"ab"}})",
        R"({"version":"2.5","installer":{"name":"g","url":"u","size":5,"sha256":null}})",
        R"({"version":"2.5","installer":{"name":"../g","url":"u","size":5,"sha256":"ab"}})",
        R"({"version":"2.5","installer":{"name":"..","url":"u","size":5,"sha256":"ab"}})",
    };
    for (const std::string& record : bad) {
        auto release = read_git_release(record);
        EXPECT_FALSE(release) << record;
        // `error()` is read only when the read failed, so a wrongly accepted record reports
        // through the line above instead.
        if (!release) {
            EXPECT_FALSE(release.error().empty()) << record;
        }
    }
    // Unknown keys such as tag and extra, and a source of the wrong type, are ignored, so only the
    // fields the reader uses are checked.
    auto good = read_git_release(R"({"version":"3","tag":1,"installer":{)" + good_installer +
                                 R"(,"extra":[]},"source":7})");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->installer.size, 5u);
}

// Keeps at most the first two dot-separated parts; a version with fewer parts, including the empty
// one, comes back unchanged.
TEST(GitReleaseTest, ShortVersionKeepsTwoParts) {
    EXPECT_EQ(short_version("2.56.0.2"), "2.56");
    EXPECT_EQ(short_version("2.56"), "2.56");
    EXPECT_EQ(short_version("3"), "3");
    EXPECT_EQ(short_version(""), "");
}

// Exit code 0 succeeds, and any other code becomes a message with the code written as a signed
// decimal.
TEST(GitReleaseTest, InstallerOutcomeShowsTheCodeSigned) {
    EXPECT_TRUE(installer_outcome(proc::ExitStatus::exited(0)));
    EXPECT_EQ(installer_outcome(proc::ExitStatus::exited(1)).error(),
              "Git's installer stopped with code 1.");
    // A Windows status such as 0xC0000005 has its top bit set.
    EXPECT_EQ(
        installer_outcome(proc::ExitStatus::exited(static_cast<std::int32_t>(0xC0000005u))).error(),
        "Git's installer stopped with code -1073741819.");
    // The system's start error is wrapped in parentheses inside the message.
    EXPECT_EQ(installer_start_error("Access is denied."),
              "Git's installer did not start (Access is denied.).");
}

// The sizes cover empty input, a single byte, each side of 8192, and three whole 8192-byte pieces
// plus a remainder of 5.
TEST(FileSha256Test, MatchesAReferenceAcrossPieceBoundaries) {
    // libsodium must be initialised before hashing; a negative return means it failed.
    ASSERT_GE(sodium_init(), 0);
    TempDir tmp;
    for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 3u * 8192u + 5u}) {
        std::string bytes(size, '\0');
        // A varying pattern, so a dropped or reordered piece changes the digest; for example byte
        // 1 is (131 + 7) % 251 = 138.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
        write_all(tmp / "f", bytes);

        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), size);
        // 64 hex characters plus the terminating NUL that `sodium_bin2hex` writes.
        char hex[2 * sizeof digest + 1];
        sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);

        auto ours = file_sha256_hex(tmp / "f");
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(*ours, hex) << size;
        EXPECT_TRUE(is_sha256_hex(*ours));
    }
}

TEST(FileSha256Test, UnreadableFilesGiveTheError) {
    TempDir tmp;
    auto none = file_sha256_hex(tmp / "missing");
    ASSERT_FALSE(none);
    // A missing file yields the system's own ENOENT message, not a custom text.
    EXPECT_EQ(none.error(), std::system_category().message(ENOENT));
    EXPECT_FALSE(file_sha256_hex(tmp.path()));  // a folder
    // The FIFO has no writer, so a plain blocking open for reading would hang; the test instead
    // expects a prompt failure.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(file_sha256_hex(tmp / "fifo"));  // never waited on
}

// A digest is exactly 64 characters from 0-9 and a-f; uppercase, 63 or 65 characters, a non-hex
// character and the empty text are all rejected.
TEST(FileSha256Test, OnlyLowercaseHexOfSixtyFourDigitsIsADigest) {
    EXPECT_TRUE(is_sha256_hex(std::string(64, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(65, '0')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, '0') + "g"));
    EXPECT_FALSE(is_sha256_hex(""));
}

}  // namespace
}  // namespace bc::setup
