// Updater::install on real folders: the swap into place, archives that try to leave the staged
// folder or unpack without end, a program that cannot start, a folder we may not write, and a
// process killed at any moment of the install. Also the start-up clean-up of the temporary
// folder and of what installs leave beside the installed folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "framework/update_start.h"
#include "framework/update_transaction.h"
#include "framework/updater.h"
#include "support/wait.h"
#include "updater_fixtures.h"

namespace {

using bc::fw::Updater;
using bc::fw::UpdaterRelease;
using bc::fw::UpdaterSettings;
using bc::test::Compression;
using bc::test::Entry;
using bc::test::file;
using bc::test::folder;
using bc::test::hardlink;
using bc::test::make_archive;
using bc::test::materialize;
using bc::test::snapshot;
using bc::test::Snapshot;
using bc::test::symlink;
using bc::test::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const UpdaterRelease kRelease{"0.2.0", "https://dl.example/b.tar.gz", {}, ""};

std::vector<Entry> old_tree() {
    return {file("brindlecove-desktop", "old program", 0755),
            file("brindlecove", "old service", 0755), file("runtime/dist/index.html", "old page"),
            file("old-only.txt", "gone after")};
}

// A program that passes its self-check: it is asked through the environment, from its own folder.
const std::string kNewProgram =
    "#!/bin/sh\n# new program\n[ -n \"$BRINDLECOVE_SELF_CHECK\" ] && [ -f "
    "./runtime/dist/index.html ]\n";

std::vector<Entry> new_tree() {
    return {folder("./"),
            file("./brindlecove-desktop", kNewProgram, 0755),
            file("./brindlecove", "new service", 0755),
            folder("./runtime/"),
            folder("./runtime/dist/"),
            file("./runtime/dist/index.html", "new page"),
            file("./runtime/dist/app.js", "new script"),
            folder("./lib"),
            file("./lib/libx.so.1", "library", 0644),
            symlink("./lib/libx.so", "libx.so.1"),
            symlink("./runtime/lib", "../lib"),
            hardlink("./brindlecove-copy", "./brindlecove")};
}

// The entries of `folder`, but the folder of the installed copy's update record, which an
// install makes beside the installed folder and leaves there.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() == ".brindlecove.update") continue;
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The update record of the copy installed at `installed`.
bc::fw::InstallRecord record_of(const fs::path& installed) {
    return bc::fw::UpdateTransaction(installed).read();
}

class UpdaterInstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_installed = m_scratch.path() / "brindlecove";
        fs::create_directories(m_installed);
        materialize(m_installed, old_tree());
        m_before = snapshot(m_installed);
    }

    Updater updater() const {
        UpdaterSettings settings;
        settings.install_dir = m_installed;
        settings.temp_dir = m_scratch.path() / "tmp";
        return Updater(settings, nullptr);
    }

    // What the entries look like once unpacked (the umask of the tests keeps these modes).
    Snapshot expected(const std::vector<Entry>& entries) {
        TempDir reference;
        std::vector<Entry> plain;
        for (auto entry : entries) {
            if (entry.type == Entry::Type::Hardlink) {
                entry = file(entry.name, "new service", 0755);  // a second name of that file
            }
            if (entry.type != Entry::Type::Folder) plain.push_back(entry);
        }
        materialize(reference.path(), plain);
        return snapshot(reference.path());
    }

    // A fresh installed folder with the old tree, and nothing beside it.
    void reinstall_old() {
        for (const auto& entry : fs::directory_iterator(m_scratch.path())) fs::remove_all(entry);
        fs::create_directories(m_installed);
        materialize(m_installed, old_tree());
    }

    // Nothing changed: the old folder as it was, nothing new beside it, and no install pending.
    void expect_untouched(const std::string& context) {
        SCOPED_TRACE(context);
        EXPECT_EQ(snapshot(m_installed), m_before);
        EXPECT_EQ(names_in(m_scratch.path()), std::vector<std::string>{"brindlecove"});
        const auto record = record_of(m_installed);
        EXPECT_FALSE(record.pending.has_value());
        EXPECT_TRUE(record.staging.empty());
    }

    // After an install: the old folder is the one kept beside the new one, and the record says
    // so; nothing else is left.
    void expect_old_folder_kept(const Snapshot& old) {
        const auto names = names_in(m_scratch.path());
        ASSERT_EQ(names.size(), 2u);
        const fs::path kept = m_scratch.path() / names.front();
        EXPECT_EQ(snapshot(kept), old);
        const auto record = record_of(m_installed);
        ASSERT_TRUE(record.pending.has_value());
        EXPECT_EQ(record.pending->kept, kept);
        EXPECT_EQ(record.pending->last, bc::fw::LastStart::None);
        EXPECT_TRUE(record.staging.empty());
    }

    TempDir m_scratch;
    fs::path m_installed;
    Snapshot m_before;
};

// The old folder is kept for the update transaction (removed once the new version proved
// itself, or by the next install, which proves the running version).
TEST_F(UpdaterInstallTest, SwapsTheUnpackedFolderIntoPlaceAndKeepsTheOldOneOnRecord) {
    ::umask(022);
    for (const auto compression : {Compression::Gzip, Compression::Xz}) {
        SCOPED_TRACE(compression == Compression::Gzip ? "tar.gz" : "tar.xz");
        reinstall_old();
        fs::permissions(m_installed, static_cast<fs::perms>(0750));

        const auto result = updater().install(kRelease, make_archive(new_tree(), compression));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(snapshot(m_installed), expected(new_tree()));
        EXPECT_EQ(fs::status(m_installed).permissions(), static_cast<fs::perms>(0750));
        expect_old_folder_kept(m_before);
    }
}

// The release's version text names the staging folder; no text a release place may send keeps
// the release from installing or leaves anything beside the folder but the kept one.
TEST_F(UpdaterInstallTest, AnyVersionTextInstalls) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"build part longer than a file name", "0.2.0+build." + std::string(300, 'b')},
        {"path separators", "1.2.3-../../x"},
        {"empty", ""},
    };
    for (const auto& [what, version] : cases) {
        SCOPED_TRACE(what);
        reinstall_old();
        const UpdaterRelease release{version, kRelease.url, {}, ""};
        const auto result = updater().install(release, make_archive(new_tree()));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(snapshot(m_installed), expected(new_tree()));
        expect_old_folder_kept(m_before);
    }
}

TEST_F(UpdaterInstallTest, RefusesArchivesThatLeaveTheFolderOrHoldNoProgram) {
    const std::string outside = (m_scratch.path() / "escaped").string();
    const auto program = file("brindlecove-desktop", "#!/bin/sh\n", 0755);
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    };
    const std::vector<Case> cases = {
        {"dot-dot name", {program, file("../escaped", "x")}},
        {"dot-dot inside a name", {program, folder("runtime"), file("runtime/../../escaped", "x")}},
        {"absolute name", {program, file(outside, "x")}},
        {"link to an absolute path", {program, symlink("evil", outside)}},
        {"link climbing out",
         {program, folder("runtime"), symlink("runtime/evil", "../../escaped")}},
        {"link chain climbing out",
         {program, folder("a/b"), symlink("a/b/up", "../.."), symlink("t", "a/b/up/..")}},
        {"write through a link",
         {program, folder("runtime"), symlink("lnk", "runtime"), file("lnk/x", "x")}},
        {"hard link out", {program, hardlink("h", "../escaped")}},
        {"no program", {file("brindlecove", "service", 0755)}},
        {"program not executable", {file("brindlecove-desktop", "program", 0644)}},
        {"program is a folder", {folder("brindlecove-desktop"), file("brindlecove-desktop/x", "")}},
        {"program is a link",
         {file("bin/real", "p", 0755), symlink("brindlecove-desktop", "bin/real")}},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const auto result = updater().install(kRelease, make_archive(c.entries));
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result.has_value()) << c.what;
        // A plain cause for the window; the library's own words for the log.
        EXPECT_TRUE(result.error() == "the release archive is damaged" ||
                    result.error() == "the release holds no program")
            << c.what << ": " << result.error();
        EXPECT_NE(logged.find("update install: "), std::string::npos) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.what;
        expect_untouched(c.what);
    }
    const std::string garbage = "this is not an archive at all";
    for (const auto& bytes :
         {std::vector<std::uint8_t>(garbage.begin(), garbage.end()), std::vector<std::uint8_t>()}) {
        EXPECT_FALSE(updater().install(kRelease, bytes).has_value());
        expect_untouched("not an archive");
    }
}

// Runs the install in a child that is not allowed to write the parent folder. Root may write
// anywhere, so then the child gives up root first.
TEST_F(UpdaterInstallTest, AFolderWeMayNotWriteIsFoundBeforehandAndChangesNothing) {
    fs::permissions(m_scratch.path(), static_cast<fs::perms>(0555));
    const bool privileged = ::access(m_scratch.path().c_str(), W_OK) == 0;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const auto archive = make_archive(new_tree());
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (privileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        const auto writable = updater().can_install();
        const auto result = updater().install(kRelease, archive);
        const std::string text = "can_install: " + (writable ? "yes" : writable.error()) +
                                 "; install: " + (result ? "installed" : result.error());
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    fs::permissions(m_scratch.path(), static_cast<fs::perms>(0755));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot give up root";

    EXPECT_EQ(text, "can_install: " + m_installed.string() +
                        "; install: Brindlecove may not change " + m_installed.string());
    expect_untouched("read-only parent");

    // A folder that is not there.
    UpdaterSettings settings = updater().settings();
    settings.install_dir = m_scratch.path() / "not-installed";
    const auto missing = Updater(settings, nullptr).install(kRelease, archive);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "the installed folder could not be found");
}

// The staged program is started with its self-check asked for, from the staging folder, before
// anything is swapped: one that fails, cannot be run at all or does not end in time is refused.
TEST_F(UpdaterInstallTest, AProgramThatFailsItsSelfCheckIsRefusedBeforeTheSwap) {
    struct Case {
        const char* what;
        std::string program;
        const char* error = "the new version's program could not start";
    };
    // A check that never ends leaves a child behind, which goes with it.
    const fs::path child_pid = m_scratch.path() / "child.pid";
    const std::vector<Case> cases = {
        {"exits 1", "#!/bin/sh\nexit 1\n"},
        {"passes only when not asked", "#!/bin/sh\n[ -z \"$BRINDLECOVE_SELF_CHECK\" ]\n"},
        {"passes only the switch, as a launcher broken in its usual start",
         "#!/bin/sh\n[ \"$1\" = --self-check ]\n"},
        {"missing interpreter", "#!/no/such/interpreter\n"},
        {"not a program of this machine", std::string("\x7f"
                                                      "ELF\x02\x01\x01",
                                                      7) +
                                              std::string(64, '\0')},
        {"never ends",
         "#!/bin/sh\nsleep 3600 &\necho $! > '" + child_pid.string() + "'\nexec sleep 30\n",
         "the new version's program took too long to check itself"},
    };
    UpdaterSettings settings = updater().settings();
    settings.self_check_limit = std::chrono::milliseconds(500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto entries = new_tree();
        entries[1] = file("./brindlecove-desktop", c.program, 0755);
        testing::internal::CaptureStderr();
        const auto started = Clock::now();
        const auto result = Updater(settings, nullptr).install(kRelease, make_archive(entries));
        const auto took = Clock::now() - started;
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_NE(logged.find("(its self-check)"), std::string::npos) << logged;
        EXPECT_LT(took, std::chrono::seconds(10));
        if (fs::exists(child_pid)) {
            std::ifstream in(child_pid);
            pid_t left = 0;
            in >> left;
            ASSERT_GT(left, 0);
            // Gone, or a zombie that nobody reaps in a container.
            const auto gone = [left] {
                std::ifstream stat("/proc/" + std::to_string(left) + "/stat");
                std::string pid, name, state;
                return !(stat >> pid >> name >> state) || state == "Z";
            };
            EXPECT_TRUE(
                bc::test::wait_until(gone, std::chrono::seconds(5), std::chrono::milliseconds(20)))
                << "the check's child is still running";
            fs::remove(child_pid);
        }
        expect_untouched(c.what);
    }
}

TEST_F(UpdaterInstallTest, AnArchiveOverTheUnpackLimitsIsRefusedAndLeavesNothing) {
    UpdaterSettings settings = updater().settings();
    settings.unpack_limits = {.max_bytes = 4000, .max_entries = 20};
    const auto program = file("brindlecove-desktop", "#!/bin/sh\n", 0755);
    std::vector<Entry> many = {program};
    for (int i = 0; i < 20; ++i) many.push_back(file("f" + std::to_string(i), "x"));
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"one file over the size", {program, file("big", std::string(5000, 'x'))}, "4000 bytes"},
        {"files together over the size",
         {program, file("a", std::string(2000, 'x')), file("b", std::string(2000, 'y'))},
         "4000 bytes"},
        {"too many entries", many, "20 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        const auto result = Updater(settings, nullptr).install(kRelease, make_archive(c.entries));
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "the release archive is damaged");
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        expect_untouched(c.what);
    }
    // Right at the limits it installs.
    std::vector<Entry> at_limits = {program,
                                    file("a", std::string(4000 - program.content.size(), 'x'))};
    for (int i = 0; i < 18; ++i) at_limits.push_back(folder("d" + std::to_string(i)));
    EXPECT_TRUE(Updater(settings, nullptr).install(kRelease, make_archive(at_limits)).has_value());
}

// Mounts a file system of `bytes` over `folder`, in a mount namespace of this process (and a user
// namespace where we are not root), so that a test can fill a disk. Only for a child of fork():
// the namespaces need a single thread. False where the system allows neither.
bool mount_small_disk(const fs::path& folder, std::size_t bytes) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (uid != 0) {
        const auto write = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            return static_cast<bool>(out.flush());
        };
        if (!write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return false;
        }
    }
    const std::string size = "size=" + std::to_string(bytes);
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// A disk that fills up while the release is unpacked: the write it refuses must fail the
// install, or the file would be left with a hole where its bytes should be and swapped in.
TEST_F(UpdaterInstallTest, ADiskThatFillsUpFailsTheInstallAndSaysSo) {
    std::string noise(4 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (char& byte : noise) {  // bytes that do not compress, so the archive stays small
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        byte = static_cast<char>(x);
    }
    std::vector<Entry> entries = new_tree();
    entries.push_back(file("./runtime/dist/large.bin", noise));
    const std::vector<std::uint8_t> archive = make_archive(entries);

    // The installed folder on a disk of 1 MiB; the child reports the outcome, whether the
    // folder is as it was and what lies beside it.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        if (!mount_small_disk(m_scratch.path(), 1 << 20)) ::_exit(77);
        fs::create_directories(m_installed);
        materialize(m_installed, old_tree());
        const auto result = updater().install(kRelease, archive);
        std::string text = (result ? std::string("installed") : result.error()) + "\n";
        text += snapshot(m_installed) == m_before ? "untouched\n" : "changed\n";
        for (const auto& name : names_in(m_scratch.path())) text += name + " ";
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small disk";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(text, "the disk holding " + m_scratch.path().string() +
                        " is full\nuntouched\nbrindlecove ");
}

// Two application trees that share some names and differ in others, so that any mixture of
// them is told apart from both.
std::vector<Entry> tree(const std::string& mark) {
    std::vector<Entry> entries = {file("brindlecove-desktop", "#!/bin/sh\n# " + mark, 0755)};
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        entries.push_back(file("runtime/part-" + std::to_string(i % 5) + "/shared-" + n,
                               mark + " shared " + n + std::string(2000, mark[0])));
        entries.push_back(file("only-" + mark + "/file-" + n, mark));
    }
    return entries;
}

TEST_F(UpdaterInstallTest, AProcessKilledAtAnyMomentLeavesTheOldOrTheNewFolder) {
    const auto a = tree("a"), b = tree("b");
    const std::vector<std::uint8_t> archive_a = make_archive(a), archive_b = make_archive(b);
    fs::remove_all(m_installed);
    fs::create_directories(m_installed);
    materialize(m_installed, a);
    const Snapshot snapshot_a = snapshot(m_installed);
    TempDir reference;
    materialize(reference.path(), b);
    const Snapshot snapshot_b = snapshot(reference.path());
    ASSERT_NE(snapshot_a, snapshot_b);

    // Installs the other tree in a child, killed after `delay` unless it is done by then.
    // Meanwhile the program is looked for again and again: a moment without it would be a
    // moment in which a restart finds nothing to run. Gives true when the child ran to its end.
    int moments_without_program = 0;
    const fs::path program = m_installed / "brindlecove-desktop";
    const auto install_in_child = [&](std::chrono::microseconds delay) {
        const bool a_installed = snapshot(m_installed) == snapshot_a;
        const auto& archive = a_installed ? archive_b : archive_a;
        const pid_t child = ::fork();
        if (child == 0) ::_exit(updater().install(kRelease, archive) ? 0 : 1);
        const auto deadline = Clock::now() + delay;
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
            struct stat info {};
            if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                (info.st_mode & S_IXUSR) == 0) {
                ++moments_without_program;
            }
        }
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };

    const auto started = Clock::now();
    ASSERT_TRUE(install_in_child(std::chrono::seconds(30)));
    const auto one_install =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    ASSERT_EQ(snapshot(m_installed), snapshot_b);

    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", one install " +
                 std::to_string(one_install.count()) + " us");
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delays(0, one_install.count() * 13 / 10);
    constexpr int kRounds = 100;
    int killed_midway = 0, old_kept = 0, new_in_place = 0;
    for (int round = 0; round < kRounds; ++round) {
        const long delay = delays(random);
        const Snapshot before = snapshot(m_installed);
        const bool finished = install_in_child(std::chrono::microseconds(delay));
        const Snapshot after = snapshot(m_installed);
        ASSERT_TRUE(after == snapshot_a || after == snapshot_b)
            << "round " << round << ", killed after " << delay << " us";
        if (finished) {
            ASSERT_NE(after, before) << "round " << round;
        }
        (after == before ? old_kept : new_in_place) += 1;
        if (!finished) ++killed_midway;
        // What a killed install left beside the folder (its two staging folders, the kept one)
        // is cleared by the next one, on the record's word.
        EXPECT_LE(names_in(m_scratch.path()).size(), 4u);
    }
    EXPECT_EQ(moments_without_program, 0);
    std::printf(
        "one install %ld us; killed %d of %d installs: old folder kept %d times, new "
        "folder in place %d\n",
        static_cast<long>(one_install.count()), killed_midway, kRounds, old_kept, new_in_place);
    const Snapshot last = snapshot(m_installed);
    ASSERT_TRUE(install_in_child(std::chrono::seconds(30)));
    expect_old_folder_kept(last);
}

// With a watcher, the old folder stays beside the new one until the update transaction says
// otherwise. The updating process is a child here, which then plays the new program (its
// launcher counted its start): it reports, it ends without reporting (on its own, or after a
// stop it was asked for), or it hangs until the watcher's limit kills it. The watcher tells the
// transaction, which puts the old folder back only for a start that failed. A watcher that runs
// its first line only after the new program reported and ended still hears the report.
TEST_F(UpdaterInstallTest, TheOldFolderIsKeptUntilTheNewProgramStartsAndPutBackOtherwise) {
    enum class Then { Reports, Ends, Stopped, Hangs };
    struct Case {
        const char* what;
        Then then;
        bool stays;
        bool late_watcher = false;
    };
    const Case cases[] = {
        {"the new program reports its start", Then::Reports, true},
        {"the new program ends without reporting", Then::Ends, false},
        {"the new program is stopped on request before it reports", Then::Stopped, true},
        {"the new program hangs", Then::Hangs, false},
        {"the new program reports and ends before the watcher runs", Then::Reports, true, true}};
    const auto archive = make_archive(new_tree());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reinstall_old();
        UpdaterSettings settings = updater().settings();
        settings.start_watcher = BRINDLE_UPDATE_WATCHER;
        settings.start_limit = std::chrono::milliseconds(1500);
        TempDir gates;
        const fs::path gate = gates.path() / "gate";

        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            if (c.late_watcher) ::setenv("BRINDLE_TEST_WATCHER_GATE", gate.c_str(), 1);
            const auto result = Updater(settings, nullptr).install(kRelease, archive);
            // Right after the swap: the new folder installed, the old one kept beside it.
            const bool kept = names_in(m_scratch.path()).size() == 2;
            const char answer = !result ? 'f' : kept ? 'k' : 'n';
            (void)!::write(pipe_fds[1], &answer, 1);
            ::close(pipe_fds[1]);
            // The launcher of the new version counts its start.
            bc::fw::UpdateTransaction transaction(m_installed);
            (void)transaction.begin_start();
            if (c.then == Then::Reports) {
                bc::fw::finish_update_start(m_installed, "Brindlecove");
                ::_exit(0);
            }
            if (c.then == Then::Stopped) {
                transaction.stopped();
                ::_exit(0);
            }
            if (c.then == Then::Ends) ::_exit(3);
            for (;;) ::pause();
        }
        ::close(pipe_fds[1]);
        char answer = 0;
        ASSERT_EQ(::read(pipe_fds[0], &answer, 1), 1);
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        std::ofstream(gate).put('\n');
        // A failed install may have left the FIFO where a look at the tree would wait on it.
        ASSERT_EQ(answer, 'k');
        if (c.then == Then::Hangs) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }

        const Snapshot wanted = c.stays ? expected(new_tree()) : m_before;
        // The record keeps the old folder until the new version has proven itself.
        const std::size_t beside = c.stays ? 2 : 1;
        // Each look walks both trees: every 20 ms, for at most ten seconds.
        EXPECT_TRUE(bc::test::wait_until(
            [&] {
                return snapshot(m_installed) == wanted &&
                       names_in(m_scratch.path()).size() == beside;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20)));
        // A watcher that gave the update up has nothing more to do; one that saw it start
        // never swaps back later.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(snapshot(m_installed), wanted);
        const auto record = record_of(m_installed);
        EXPECT_EQ(record.pending.has_value(), c.stays);
        EXPECT_EQ(record.failed.contains(kRelease.version), !c.stays);
        EXPECT_EQ(record.notice.has_value(), !c.stays);
    }
}

// What lies beside the installed folder goes only on the record's word: a killed install's
// staging folders, which the record names, go at the next finished start; a kept folder that
// nothing accounts for stays and is named once, and so does one of another copy.
TEST(UpdaterLeftoversTest, FinishedStartRemovesWhatTheRecordNamesAndNothingElse) {
    TempDir root;
    const fs::path installed = root.path() / "brindlecove";
    fs::create_directories(installed);
    const std::vector<std::pair<std::string, bool>> entries = {
        {".Brindlecove-0.2.0-updater-a1b2c3", true},   // a killed install's copy, on record
        {".Brindlecove-0.2.0-updater-a1b2c4", true},   // its scratch data folder, on record
        {".Brindlecove-0.1.9-updater-d4e5f6", false},  // nothing accounts for it
        {"Brindlecove-0.2.0-updater-a1b2c3", false},   // not hidden: not ours to take here
        {".brindlecove-0.2.0-updater-a1b2c3", false}, {".Brindlecove-0.2.0-unpack-a1b2c3", false},
    };
    for (const auto& [name, removed] : entries) {
        fs::create_directories(root.path() / name / "runtime");
        bc::test::write_all(root.path() / name / "runtime" / "file", "x");
    }
    bc::fw::UpdateTransaction transaction(installed);
    ASSERT_TRUE(transaction.begin_install(
        {".Brindlecove-0.2.0-updater-a1b2c3", ".Brindlecove-0.2.0-updater-a1b2c4"}));
    for (int start = 0; start < 2; ++start) {
        testing::internal::CaptureStderr();
        bc::fw::finish_update_start(installed, "Brindlecove");
        const std::string said = testing::internal::GetCapturedStderr();
        for (const auto& [name, removed] : entries) {
            EXPECT_EQ(fs::exists(root.path() / name), !removed) << name;
        }
        // Named at the first start only.
        EXPECT_EQ(said.find(".Brindlecove-0.1.9-updater-d4e5f6") != std::string::npos, start == 0)
            << said;
    }
    EXPECT_TRUE(fs::exists(installed));
    EXPECT_TRUE(transaction.read().staging.empty());
}

TEST(UpdaterLeftoversTest, RemovesOnlyTheProductsUpdaterEntries) {
    TempDir temp;
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"Brindlecove-0.2.0-updater-k3j2", true},
        {"Brindlecove-updater-x", true},
        {"Brindlecove-0.2.0-x-updater-", true},
        {"Brindlecove-\xff\xfe-updater-1", true},
        {"brindlecove-0.2.0-updater-k3j2", false},
        {"XBrindlecove-0.2.0-updater-k3j2", false},
        {".Brindlecove-0.2.0-updater-k3j2", false},
        {"Brindlecove-0.2.0-updated-k3j2", false},
        {"Brindlecove-updater", false},
        {"Brindlecove", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(temp.path() / c.name / "inner" / "deeper");
        bc::test::write_all(temp.path() / c.name / "inner" / "file", "x");
    }
    bc::test::write_all(temp.path() / "Brindlecove-0.1.0-updater-file", "a plain file");
    // A link is removed as a link: what it points to stays.
    fs::create_directories(temp.path() / "kept-target");
    bc::test::write_all(temp.path() / "kept-target" / "file", "x");
    fs::create_directory_symlink(temp.path() / "kept-target",
                                 temp.path() / "Brindlecove-0.1.0-updater-link");

    bc::fw::remove_updater_leftovers(temp.path(), "Brindlecove");

    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(temp.path() / c.name), !c.removed) << c.name;
    }
    EXPECT_FALSE(fs::exists(temp.path() / "Brindlecove-0.1.0-updater-file"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path() / "Brindlecove-0.1.0-updater-link")));
    EXPECT_TRUE(fs::exists(temp.path() / "kept-target" / "file"));

    // A folder that cannot be listed is no failure.
    bc::fw::remove_updater_leftovers(temp.path() / "not-there", "Brindlecove");
}

}  // namespace
