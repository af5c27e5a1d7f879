// The update transaction's decisions, at unit speed and without a display: sequences of events
// (install, start, report, proof, stop, kill, damaged record, lock held, second copy, second
// data folder) played against real folders in a temporary folder, with real processes as the
// starts (so "gone" means a process that ended), and what stands in the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/update_start.h"
#include "framework/update_transaction.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using bc::fw::InstallRecord;
using bc::fw::LastStart;
using bc::fw::ProcessId;
using bc::fw::StartProof;
using bc::fw::UpdateTransaction;
using namespace std::chrono_literals;

// A short wait for the record's lock: a test of a held lock takes no longer than this.
constexpr auto kTestWait = 200ms;

enum class Do {
    Install,         // the copy's updater installs `arg` (record, then the swap)
    Start,           // process `who` starts the copy (its launcher)
    Report,          // the start-up of the copy's program is complete
    Prove,           // process `who` proved the version
    Stop,            // process `who` was asked to stop
    Kill,            // process `who` ends without a word (a power loss, a kill)
    Watcher,         // the watcher saw the start of `arg` end without its report
    StoppedPage,     // process `who` reached the stopped page before its service page
    Damage,          // the record's bytes become `arg`
    HoldLock,        // another process holds the record's lock
    ReleaseLock,     // and lets it go
    CutPutBack,      // a put-back killed after it recorded the failure, before the swap
    CutPutBackLate,  // the same, killed after the swap
    OldRecord,       // the data folder holds an earlier version's record about the copy
};

struct Event {
    Do what;
    std::string arg = {};
    int who = 0;   // a process: 0, 1, 2 (alive from their start until killed)
    int copy = 0;  // 0: the copy in "a/app"; 1: a second copy beside it in "a/app2"
};

struct Expect {
    std::string installed;                          // the version in the first copy's folder
    bool kept = false;                              // a previous folder is kept beside it
    std::vector<std::string> failed = {};           // versions that could not start there
    std::optional<std::string> notice = {};         // the notice the next start shows
    std::optional<std::string> last_put_back = {};  // what the last Start answered
    bool unreadable_kept = false;                   // a damaged record's bytes are kept beside
};

struct Case {
    const char* name;
    std::vector<Event> events;
    Expect expect;
};

// A process that runs until it is killed: a start's program.
class Process {
  public:
    Process() {
        m_pid = ::fork();
        if (m_pid == 0) {
            for (;;) ::pause();
        }
        // Its start time is readable once it runs.
        m_id = bc::fw::process_id(m_pid);
    }
    ~Process() { kill(); }
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
    }
    const ProcessId& id() const { return m_id; }

  private:
    pid_t m_pid = 0;
    ProcessId m_id;
};

class World {
  public:
    World() {
        for (const auto& folder : m_copies) make_copy(folder, "1");
        fs::create_directories(m_data);
    }

    fs::path copy(int index) const { return m_copies[static_cast<std::size_t>(index)]; }
    UpdateTransaction transaction(int index) const {
        return UpdateTransaction(copy(index), kTestWait);
    }
    fs::path record_file(int index) const {
        return transaction(index).record_folder() / bc::fw::kInstallRecordFile;
    }

    void play(const Event& event) {
        SCOPED_TRACE(static_cast<int>(event.what));
        UpdateTransaction transaction = this->transaction(event.copy);
        switch (event.what) {
            case Do::Install:
                install(event.copy, event.arg);
                break;
            case Do::Start:
                m_put_back = transaction.begin_start(process(event.who).id(), m_data);
                break;
            case Do::Report:
                bc::fw::finish_update_start(copy(event.copy), "Brindlecove");
                break;
            case Do::Prove:
                transaction.prove(process(event.who).id());
                break;
            case Do::Stop:
                transaction.stopped(process(event.who).id());
                break;
            case Do::Kill:
                process(event.who).kill();
                break;
            case Do::Watcher:
                transaction.start_ended_unreported(event.arg);
                break;
            case Do::StoppedPage:
                transaction.fail_start(process(event.who).id());
                break;
            case Do::Damage:
                if (event.arg == "folder") {
                    fs::remove(record_file(event.copy));
                    fs::create_directory(record_file(event.copy));
                } else {
                    bc::test::write_all(record_file(event.copy), event.arg);
                }
                break;
            case Do::HoldLock: {
                const fs::path lock = transaction.record_folder() / bc::fw::kInstallLockFile;
                m_held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                ASSERT_GE(m_held, 0);
                ASSERT_EQ(::flock(m_held, LOCK_EX), 0);
                break;
            }
            case Do::ReleaseLock:
                ::close(m_held);
                m_held = -1;
                break;
            case Do::CutPutBack:
            case Do::CutPutBackLate: {
                InstallRecord record = transaction.read();
                ASSERT_TRUE(record.pending);
                record.pending->last = LastStart::Failed;
                record.failed[record.pending->version] = "it could not start";
                record.notice = record.pending->version;
                bc::test::write_all(record_file(event.copy), bc::fw::install_record_text(record));
                if (event.what == Do::CutPutBackLate) {
                    ASSERT_EQ(::renameat2(AT_FDCWD, record.pending->kept.c_str(), AT_FDCWD,
                                          copy(event.copy).c_str(), RENAME_EXCHANGE),
                              0);
                }
                break;
            }
            case Do::OldRecord: {
                const InstallRecord record = transaction.read();
                ASSERT_TRUE(record.pending);
                const auto& pending = *record.pending;
                bc::test::write_all(
                    m_data / bc::fw::kInstallRecordFile,
                    R"({"pending": {"version": ")" + pending.version + R"(", "installed": ")" +
                        pending.installed.string() + R"(", "kept": ")" + pending.kept.string() +
                        R"(", "folder": ")" + pending.folder +
                        R"(", "starts": 1, "stopped": false}, "failed": {"0.9": "x"}})");
                fs::remove_all(transaction.record_folder());
                break;
            }
        }
    }

    std::string installed_version(int index = 0) const {
        return bc::test::read_all(copy(index) / "version");
    }
    // Kept folders of the first copy beside it (the second copy's are named "...-2.").
    std::vector<fs::path> kept() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(m_root.path()))
            if (entry.path().filename().string().starts_with(".Brindlecove-"))
                found.push_back(entry.path());
        return found;
    }
    const std::optional<std::string>& put_back() const { return m_put_back; }

    ~World() {
        if (m_held >= 0) ::close(m_held);
    }

  private:
    static void make_copy(const fs::path& folder, const std::string& version) {
        fs::create_directories(folder);
        bc::test::write_all(folder / "version", version);
    }

    // What the updater does around the folders: names the staging folder on record, fills it,
    // records the install, swaps.
    void install(int index, const std::string& version) {
        UpdateTransaction transaction = this->transaction(index);
        const std::string name = ".Brindlecove-" + version + "-" + std::to_string(index) +
                                 "-updater-" + std::to_string(++m_installs);
        ASSERT_TRUE(transaction.begin_install({name}));
        const fs::path staged = copy(index).parent_path() / name;
        make_copy(staged, version);
        ASSERT_TRUE(transaction.before_swap(version, staged));
        ASSERT_EQ(
            ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, copy(index).c_str(), RENAME_EXCHANGE),
            0);
    }

    Process& process(int who) { return m_processes[static_cast<std::size_t>(who)]; }

    bc::test::TempDir m_root{"update-transaction"};
    std::vector<fs::path> m_copies{m_root.path() / "app", m_root.path() / "app2"};
    fs::path m_data = m_root.path() / "data";
    Process m_processes[3];
    std::optional<std::string> m_put_back;
    int m_held = -1;
    int m_installs = 0;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"a start that comes up and proves the version keeps it",
         {{Do::Install, "2"}, {Do::Start, "", 0}, {Do::Report}, {Do::Prove, "", 0}},
         {.installed = "2"}},
        {"a start whose process ended unproven is counted: the next start puts the folder back",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Report},
          {Do::Kill, "", 0},
          {Do::Start, "", 1}},
         {.installed = "1", .failed = {"2"}, .notice = "2", .last_put_back = "2"}},
        {"a stop on request is no failure: the next start keeps the version (launcher)",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Stop, "", 0},
          {Do::Kill, "", 0},
          {Do::Start, "", 1}},
         {.installed = "2", .kept = true}},
        {"and a start after that one that ends unproven still puts it back",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Stop, "", 0},
          {Do::Kill, "", 0},
          {Do::Start, "", 1},
          {Do::Kill, "", 1},
          {Do::Start, "", 2}},
         {.installed = "1", .failed = {"2"}, .notice = "2", .last_put_back = "2"}},
        {"a stop on request is no failure for the watcher either",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Stop, "", 0},
          {Do::Kill, "", 0},
          {Do::Watcher, "2"}},
         {.installed = "2", .kept = true}},
        {"the watcher puts back a first start that ended without its report",
         {{Do::Install, "2"}, {Do::Start, "", 0}, {Do::Kill, "", 0}, {Do::Watcher, "2"}},
         {.installed = "1", .failed = {"2"}, .notice = "2"}},
        {"and one that died before its launcher counted it",
         {{Do::Install, "2"}, {Do::Watcher, "2"}},
         {.installed = "1", .failed = {"2"}, .notice = "2"}},
        {"the watcher leaves a start that still runs",
         {{Do::Install, "2"}, {Do::Start, "", 0}, {Do::Watcher, "2"}},
         {.installed = "2", .kept = true}},
        {"the stopped page before the service page puts the folder back at once",
         {{Do::Install, "2"}, {Do::Start, "", 0}, {Do::StoppedPage, "", 0}},
         {.installed = "1", .failed = {"2"}, .notice = "2"}},
        {"a put-back cut short before its swap is finished, and remembered",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Kill, "", 0},
          {Do::CutPutBack},
          {Do::Start, "", 1}},
         {.installed = "1", .failed = {"2"}, .notice = "2", .last_put_back = "2"}},
        {"a put-back cut short after its swap is cleaned up, and remembered",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Kill, "", 0},
          {Do::CutPutBackLate},
          {Do::Start, "", 1}},
         {.installed = "1", .failed = {"2"}, .notice = "2"}},
        {"a damaged record is kept beside; the kept folder stays, nothing is decided",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Kill, "", 0},
          {Do::Damage, std::string("{\"pending\": \0\0\0", 15)},
          {Do::Start, "", 1},
          {Do::Report}},
         {.installed = "2", .kept = true, .unreadable_kept = true}},
        {"a record with a stray comma is kept beside before the next install writes over it",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Kill, "", 0},
          {Do::Start, "", 1},
          {Do::Damage, "{\"failed\": {\"2\": \"it could not start\"},}"},
          {Do::Install, "3"}},
         {.installed = "3", .kept = true, .last_put_back = "2", .unreadable_kept = true}},
        {"a folder in the record's place decides nothing and moves nothing",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Kill, "", 0},
          {Do::Damage, "folder"},
          {Do::Start, "", 1},
          {Do::Report}},
         {.installed = "2", .kept = true}},
        {"a held lock: the start runs what is installed and a later one decides",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Kill, "", 0},
          {Do::HoldLock},
          {Do::Start, "", 1},
          {Do::Stop, "", 1},
          {Do::ReleaseLock},
          {Do::Start, "", 2}},
         {.installed = "1", .failed = {"2"}, .notice = "2", .last_put_back = "2"}},
        {"a second copy beside the first keeps its own record and its own way back",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Install, "3", 0, 1},
          {Do::Start, "", 1, 1},
          {Do::Report, "", 0, 1},
          {Do::Prove, "", 1, 1},
          {Do::Kill, "", 0},
          {Do::Start, "", 2}},
         {.installed = "1", .failed = {"2"}, .notice = "2", .last_put_back = "2"}},
        {"a start with a second data folder leaves the first one's start alone",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Start, "", 1},
          {Do::Report},
          {Do::Prove, "", 0}},
         {.installed = "2"}},
        {"an earlier version's record in the data folder is taken over once",
         {{Do::Install, "2"}, {Do::OldRecord}, {Do::Start, "", 0}},
         {.installed = "1", .failed = {"0.9", "2"}, .notice = "2", .last_put_back = "2"}},
        {"installing again proves the running version and the failed list stays",
         {{Do::Install, "2"},
          {Do::Start, "", 0},
          {Do::Kill, "", 0},
          {Do::Start, "", 1},
          {Do::Install, "3"}},
         {.installed = "3", .kept = true, .failed = {"2"}, .last_put_back = "2"}},
    };
    return all;
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class UpdateTransactionSequences : public ::testing::TestWithParam<Case> {};

TEST_P(UpdateTransactionSequences, LeaveTheFoldersAndTheRecordAsDecided) {
    const Case& c = GetParam();
    World world;
    for (const auto& event : c.events) world.play(event);
    const Expect& expect = c.expect;
    EXPECT_EQ(world.installed_version(), expect.installed);
    EXPECT_EQ(world.kept().size(), expect.kept ? 1u : 0u);
    const InstallRecord record = world.transaction(0).read();
    std::vector<std::string> failed;
    for (const auto& [version, why] : record.failed) {
        failed.push_back(version);
        if (version == "2") {
            EXPECT_EQ(why, "it could not start");
        }
    }
    EXPECT_EQ(failed, expect.failed);
    EXPECT_EQ(record.notice, expect.notice);
    EXPECT_EQ(world.put_back(), expect.last_put_back);
    EXPECT_EQ(fs::exists(world.record_file(0).string() + ".unreadable"), expect.unreadable_kept);
    // The record says what the disk holds: a kept folder is the one pending, or none is.
    if (expect.kept && !expect.unreadable_kept && record.pending) {
        EXPECT_EQ(record.pending->kept, world.kept().front());
    }
    if (!expect.kept) {
        EXPECT_FALSE(record.pending.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Events, UpdateTransactionSequences, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             std::string name;
                             for (char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

// The start that counts is Running from the launcher's word until it stops, proves or fails;
// the state lives in the record beside the copy, not in the data folder.
TEST(UpdateTransactionTest, TheLastStartIsAStateOnRecordBesideTheCopy) {
    World world;
    world.play({Do::Install, "2"});
    EXPECT_EQ(world.transaction(0).read().pending->last, LastStart::None);
    world.play({Do::Start, "", 0});
    EXPECT_EQ(world.transaction(0).read().pending->last, LastStart::Running);
    world.play({Do::Stop, "", 0});
    EXPECT_EQ(world.transaction(0).read().pending->last, LastStart::Stopped);
    EXPECT_EQ(world.record_file(0).parent_path().parent_path(), world.copy(0).parent_path());
}

// No wait on the record is longer than the transaction's: a held lock costs each operation at
// most that wait, and every operation still returns.
TEST(UpdateTransactionTest, AHeldLockIsWaitedForABoundedTimeOnly) {
    World world;
    world.play({Do::Install, "2"});
    world.play({Do::Start, "", 0});
    world.play({Do::HoldLock});
    auto transaction = world.transaction(0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(transaction.can_begin_install());
    transaction.stopped(bc::fw::own_process());
    EXPECT_FALSE(transaction.begin_install({".Brindlecove-3-updater-x"}));
    // Generous: five bounded waits on a loaded machine, far from the 900 s of a hung holder.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    world.play({Do::ReleaseLock});
    EXPECT_TRUE(transaction.can_begin_install());
}

// What interrupted saves of the record left is removed by the next start.
TEST(UpdateTransactionTest, AStartRemovesWhatInterruptedSavesLeft) {
    World world;
    world.play({Do::Install, "2"});
    const fs::path left = world.record_file(0).parent_path() / ".update-install.json.tmp-abc123";
    bc::test::write_all(left, "{\"pend");
    world.play({Do::Start, "", 0});
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(world.transaction(0).read().pending->last, LastStart::Running);
}

// The proof inside the program: its service page (or the setup page) and a minute of life, in
// either order; the stopped page before any page fails the start; each verdict comes once.
TEST(StartProofTest, AVersionProvesItselfByItsPageAndAMinuteOfLife) {
    using Page = StartProof::Page;
    using Verdict = StartProof::Verdict;
    {
        StartProof proof;
        EXPECT_EQ(proof.page(Page::Service), Verdict::Wait);
        EXPECT_EQ(proof.lived(59s), Verdict::Wait) << "proven before its minute";
        EXPECT_EQ(proof.lived(60s), Verdict::Proven);
        EXPECT_EQ(proof.lived(120s), Verdict::Wait) << "proven twice";
    }
    {
        StartProof proof;
        EXPECT_EQ(proof.lived(60s), Verdict::Wait) << "proven without its page";
        EXPECT_EQ(proof.page(Page::Setup), Verdict::Proven);
    }
    {
        StartProof proof;
        EXPECT_EQ(proof.lived(0s), Verdict::Wait);
        EXPECT_EQ(proof.page(Page::Stopped), Verdict::Failed);
        EXPECT_EQ(proof.page(Page::Service), Verdict::Wait);
    }
    {
        // A service that stops after its page loaded is the supervisor's business, not a
        // failed start.
        StartProof proof;
        EXPECT_EQ(proof.page(Page::Service), Verdict::Wait);
        EXPECT_EQ(proof.page(Page::Stopped), Verdict::Wait);
        EXPECT_EQ(proof.lived(60s), Verdict::Proven);
    }
}

}  // namespace
