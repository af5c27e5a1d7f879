// Every file the program saves (the update record, the settings, the window
// places, the service log) against what can stand at its path or at the end
// of a link there: only a regular file is ever written; anything else is
// left exactly as it is and the save is said once on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "framework/settings_store.h"
#include "shell/runtime_log.h"
#include "support/atomic_file.h"
#include "support/test_files.h"
#include "update/record.h"

namespace bc {
namespace {

namespace fs = std::filesystem;

// What stands at a path, told apart well enough to see that it was left alone.
std::string what_stands_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    if (S_ISLNK(st.st_mode)) return "a link to " + fs::read_symlink(path).string();
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode)) return "a device " + std::to_string(st.st_rdev);
    return "a file holding " + test::read_all(path);
}

std::size_t lines_in(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Thing {
    const char* name;
    // Makes the thing at `path`; false where this system does not let the
    // test make it.
    std::function<bool(const fs::path& path)> make;
    bool regular;
};

const Thing kThings[] = {
    {"a regular file",
     [](const fs::path& p) {
         test::write_all(p, R"({"my_note": "keep me"})");
         return true;
     },
     true},
    {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, false},
    // A node of the test's own with the null device's numbers: were it
    // replaced, no other program would notice.
    {"a device",
     [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
     false},
    {"a folder", [](const fs::path& p) { return fs::create_directory(p); }, false},
    {"nothing (through a link: one that leads nowhere)", [](const fs::path&) { return true; },
     false},
};

struct Saver {
    const char* name;
    const char* file;
    std::function<void(const fs::path& data)> save;
    // What the saved file then holds.
    std::function<bool(const std::string& bytes)> holds;
};

const Saver kSavers[] = {
    {"the update record", "update.json",
     [](const fs::path& data) {
         (void)update::change_update_file(data, [](update::UpdateFile& r) { r.channel = "beta"; });
     },
     [](const std::string& bytes) {
         return bytes.find(R"("channel": "beta")") != std::string::npos &&
                bytes.find("keep me") != std::string::npos;
     }},
    {"the settings", "desktop.json",
     [](const fs::path& data) { (void)fw::SettingsStore(data / "desktop.json").set("port", 1); },
     [](const std::string& bytes) { return bytes == "{\n  \"port\": 1\n}\n"; }},
    // The window places are saved by the toolkit's backend through save_file.
    {"the window places", "window-state.json",
     [](const fs::path& data) { (void)save_file(data / "window-state.json", "{}\n"); },
     [](const std::string& bytes) { return bytes == "{}\n"; }},
    {"the service log", "logs/runtime.log",
     [](const fs::path& data) { shell::append_log_line(shell::runtime_log_path(data), "probe"); },
     [](const std::string& bytes) { return bytes.ends_with("keep me\"}probe\n"); }},
};

TEST(SaveRuleTest, OnlyARegularFileIsWrittenAndAnythingElseIsLeftAloneWithOneLine) {
    for (const Saver& saver : kSavers) {
        for (const Thing& thing : kThings) {
            for (const bool linked : {false, true}) {
                const std::string where = linked ? "through a link" : "at the path";
                SCOPED_TRACE(std::string(saver.name) + ": " + thing.name + " " + where);
                test::TempDir temp("brindle-save-rule");
                const fs::path data = temp / "data";
                const fs::path file = data / saver.file;
                fs::create_directories(file.parent_path());
                fs::create_directories(temp / "elsewhere");
                const fs::path thing_at = linked ? temp / "elsewhere" / "target" : file;
                // Nothing at the path itself is simply a new file.
                if (!linked && std::string(thing.name).starts_with("nothing")) continue;
                if (!thing.make(thing_at)) {
                    // mknod needs a privilege this run may not have.
                    std::printf("skipped: %s could not be made here\n", thing.name);
                    continue;
                }
                if (linked) fs::create_symlink(thing_at, file);
                const std::string file_before = what_stands_at(file);
                const std::string thing_before = what_stands_at(thing_at);

                testing::internal::CaptureStderr();
                saver.save(data);
                const std::string said = testing::internal::GetCapturedStderr();

                if (thing.regular) {
                    EXPECT_EQ(said, "");
                    if (linked) {  // the link stays
                        EXPECT_EQ(what_stands_at(file), file_before);
                    }
                    EXPECT_TRUE(saver.holds(test::read_all(thing_at))) << what_stands_at(thing_at);
                } else {
                    EXPECT_EQ(what_stands_at(file), file_before);
                    EXPECT_EQ(what_stands_at(thing_at), thing_before);
                    EXPECT_EQ(lines_in(said), 1u) << said;
                    EXPECT_NE(said.find(file.string()), std::string::npos) << said;
                }
                // No temporary file is left beside it.
                std::size_t entries = 0;
                for ([[maybe_unused]] const auto& entry :
                     fs::directory_iterator(file.parent_path()))
                    ++entries;
                EXPECT_EQ(entries, 1u);
            }
        }
    }
}

// The savers of a folder this user may not write, in a child that is not
// root (root writes anywhere): one line names the folder, however many saves
// fail, and nothing is written.
TEST(SaveRuleTest, AReadOnlyDataFolderIsNamedOnceOnStandardError) {
    test::TempDir temp("brindle-read-only");
    const fs::path data = temp / "data";
    fs::create_directories(data / "logs");
    fs::permissions(temp.path(), static_cast<fs::perms>(0755));
    fs::permissions(data, static_cast<fs::perms>(0555));
    const bool privileged = ::access(data.c_str(), W_OK) == 0;

    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(err[0]);
        ::dup2(err[1], STDERR_FILENO);
        if (privileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        for (int round = 0; round < 2; ++round) {
            for (const Saver& saver : kSavers) {
                if (std::string(saver.file).starts_with("logs/")) continue;
                saver.save(data);
            }
        }
        ::_exit(0);
    }
    ::close(err[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot give up root";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(said, "not saved: the folder " + data.string() +
                        " cannot be written to (Permission denied), so nothing is saved in it.\n");
    EXPECT_TRUE(fs::is_empty(data / "logs"));
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace bc
