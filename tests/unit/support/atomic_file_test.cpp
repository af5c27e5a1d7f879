/*
 * Checks write_file_atomic inside a temporary folder. Each test writes under m_dir and then counts
 * that folder's entries, so a temporary file left next to the target shows up as an extra entry.
 * The tests cover exact contents, permission bits, failures before any write, and a write cut
 * short by a file-size limit. Each failure must leave the earlier file as it was.
 */
#include "support/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <random>

#include "support/test_files.h"

namespace bc {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
  protected:
    std::string read(const fs::path& path) { return test::read_all(path); }
    // Counts the entries directly in m_dir. With a single target written there, any count above 1
    // means a leftover temporary file.
    std::size_t entries() {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()));
    }

    bc::test::TempDir m_temp{"brindle-atomic"};
    fs::path m_dir = m_temp.path();
};

TEST_F(AtomicFileTest, CreatesAndReplacesWithExactBytes) {
    const fs::path file = m_dir / "desktop.json";
    // The length argument keeps the embedded NUL, so all 7 bytes must come back, not 3.
    const std::string first("one\0two", 7);
    ASSERT_TRUE(write_file_atomic(file, first));
    EXPECT_EQ(read(file), first);
    ASSERT_TRUE(write_file_atomic(file, ""));
    EXPECT_EQ(read(file), "");
    const std::string big(3 << 20, 'x');
    ASSERT_TRUE(write_file_atomic(file, big));
    EXPECT_EQ(read(file), big);
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(AtomicFileTest, NewFileGetsTheUsualPermissionsAndAReplacedOneKeepsItsOwn) {
    // With a umask of 022, a newly created file is expected at 0644. The old mask is kept so it
    // can be put back.
    const mode_t mask = ::umask(022);
    const fs::path file = m_dir / "a";
    ASSERT_TRUE(write_file_atomic(file, "x"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // Closed to others by the user, it stays closed.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    ASSERT_TRUE(write_file_atomic(file, "y"));
    ::umask(mask);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read(file), "y");
}

TEST_F(AtomicFileTest, FailureLeavesTheOldStateAndNoTemporaryFile) {
    const auto missing = write_file_atomic(m_dir / "no" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no/file"), std::string::npos) << missing.error();

    // A folder in the way cannot be replaced by a file.
    fs::create_directory(m_dir / "taken");
    fs::create_directory(m_dir / "taken" / "inside");
    // The target is a folder that is not empty, so the final replace must fail and the folder's
    // contents stay.
    EXPECT_FALSE(write_file_atomic(m_dir / "taken", "x"));
    EXPECT_TRUE(fs::is_directory(m_dir / "taken" / "inside"));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFile) {
    const fs::path file = m_dir / "update.json";
    ASSERT_TRUE(write_file_atomic(file, "old"));
    // A file-size limit makes the write fail part-way, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ turns going over the limit into a failed write instead of a signal that
    // ends the test process.
    const auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // A limit of 16 bytes lets the old 3-byte file stand but stops the 100-byte write part-way.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto written = write_file_atomic(file, std::string(100, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_signal);

    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("could not write"), std::string::npos) << written.error();
    EXPECT_EQ(read(file), "old");
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace bc
