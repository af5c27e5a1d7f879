#pragma once
// The update transaction of one installed copy: the one place that decides what an update has
// done, what it still has to prove and when the previous version comes back. The launcher, the
// watcher of a first start, the updater and the program only tell it what happened and do what
// it answers; none of them looks at the record, moves a folder back or removes a kept one.
//
// The record ("update-install.json", its lock "update-install.lock") belongs to the installed
// copy, not to a data folder: it lives in a folder of its own beside the installed folder
// (".{name}.update" for the folder {name}), where the folders it guards are, so two copies, or
// one copy started with two data folders, never share or clear each other's way back.
//
// The life of an install, as the record tells it:
//  1. an install names its staging folders before it makes them (a killed install's folders are
//     removed later on the record's word), then records the version it puts in place, the
//     previous folder kept under its staging name and the new folder's identity, and only then
//     swaps the folders;
//  2. every start of the new version is counted by the launcher (the last start becomes Running,
//     with the process that runs it); a start that finds an earlier Running start whose process
//     is gone, which neither proved the version nor was stopped on request, puts the previous
//     folder back;
//  3. the watcher of the first start does the same at once when that start ends or hangs before
//     it reports, unless it was stopped on request;
//  4. the program marks a stop it was asked for (Stopped: no failure of the release), and the
//     version proves itself once its service page loaded, or the setup page showed, and it ran
//     kProvingTime (StartProof): the previous folder goes. A program that reaches the stopped
//     page before its service page ever loaded fails its start and goes back at once.
// A put-back records the failure (the version, which no scheduled check installs again, and the
// notice the next start shows) before any folder moves, so it survives every process.
//
// No wait on the record is unbounded: every change waits at most the transaction's wait for the
// lock, then goes on without it (a start runs what is installed and leaves the decision to a
// later start; a stop is not held back) and says why in one line. A damaged record is kept
// beside as "update-install.json.unreadable" (support/atomic_file.h) and replaced by an empty
// one, and a kept folder is removed only on a readable record's word: one that nothing accounts
// for is left in place and named once.
//
// Threads: any; every operation is a whole read-change-write under the lock file, safe from any
// thread and any process.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace bc::fw {

inline constexpr const char* kInstallRecordFile = "update-install.json";
inline constexpr const char* kInstallLockFile = "update-install.lock";
// How long a new version runs before it can count as proven.
inline constexpr std::chrono::seconds kProvingTime{60};
// The longest wait for the record's lock.
inline constexpr std::chrono::milliseconds kRecordWait{3000};
// The first start's report to its watcher: a FIFO in the kept folder (update_start.h), which comes
// back with the previous folder when that is put back.
inline constexpr const char* kStartedSignal = "update-started";
// Why a version that was put back is remembered.
inline constexpr std::string_view kDidNotStartReason = "it could not start";

// The state of the last start of an unproven version.
enum class LastStart {
    None,     // not started since the install
    Running,  // started, and neither proven nor stopped yet
    Stopped,  // stopped on request: no failure of the release
    Failed,   // failed to come up: the previous folder is being put back
};

// A process, told apart from a later one of the same number by its start time.
struct ProcessId {
    pid_t pid = 0;
    unsigned long long since = 0;  // the start time in clock ticks after boot (/proc)
    bool operator==(const ProcessId&) const = default;
};
// This process; the process `pid` as it is now (since 0 when it is gone).
ProcessId own_process();
ProcessId process_id(pid_t pid);
// Whether that process still runs.
bool process_alive(const ProcessId& process);

struct PendingInstall {
    std::string version;              // installed, not proven yet
    std::filesystem::path installed;  // the installed folder
    std::filesystem::path kept;       // the previous folder, under its staging name
    std::string folder;               // the new folder's identity ("device:inode")
    LastStart last = LastStart::None;
    ProcessId start;  // the process of the last start, when Running or Stopped
    bool operator==(const PendingInstall&) const = default;
};

struct InstallRecord {
    std::optional<PendingInstall> pending;
    // Folders an install under way makes beside the installed one (names).
    std::vector<std::string> staging;
    std::map<std::string, std::string> failed;  // version → why, for versions put back here
    std::optional<std::string> notice;          // the version put back last, until dismissed
    std::vector<std::string> unclaimed;         // kept folders nothing accounts for, already named
    bool operator==(const InstallRecord&) const = default;
};

// The record's text and its reading; none when the text is not a whole record.
std::string install_record_text(const InstallRecord& record);
std::optional<InstallRecord> read_install_record(std::string_view text);

// The entries of `folder` that an update made: named `prefix`, then anything holding "-updater-".
std::vector<std::filesystem::path> updater_entries(const std::filesystem::path& folder,
                                                   std::string_view prefix);

// "device:inode" of a folder, empty when it cannot be looked at.
std::string folder_identity(const std::filesystem::path& folder);

// A version that proves itself, seen from inside its program: the service page loaded (or the
// setup page showed) and it lived kProvingTime; the stopped page before either page fails it.
// Each verdict other than Wait is given once.
class StartProof {
  public:
    enum class Page { Service, Setup, Stopped };
    enum class Verdict { Wait, Proven, Failed };
    Verdict page(Page page);
    Verdict lived(std::chrono::steady_clock::duration time);

  private:
    Verdict decide();
    std::mutex m_mutex;
    bool m_page = false;
    bool m_minute = false;
    bool m_failed = false;
    bool m_given = false;
};

class UpdateTransaction {
  public:
    explicit UpdateTransaction(std::filesystem::path installed,
                               std::chrono::milliseconds wait = kRecordWait);

    // The installed folder (links resolved when it exists) and the folder of its record.
    const std::filesystem::path& installed() const { return m_installed; }
    std::filesystem::path record_folder() const;

    // The record as it stands, read without the lock and without waiting; empty when there is
    // none or it cannot be read.
    InstallRecord read() const;

    // --- The launcher, once it is the instance. ---
    // Counts this start (`process`) of an unproven version, or puts the previous folder back when
    // the last start failed to come up: gives the version put back (the caller then starts the
    // installed folder's launcher, which is the previous one again). `old_data_dir`: a record
    // an earlier version kept there is taken over once when it is about this folder.
    std::optional<std::string> begin_start(const ProcessId& process = own_process(),
                                           const std::filesystem::path& old_data_dir = {});

    // --- The program. ---
    // Start-up is complete: removes what the record says may go (a killed install's folders,
    // interrupted saves) and names once a kept folder beside that nothing accounts for.
    // `beside`: what updates left beside the installed folder (updater_entries).
    void tidy(const std::vector<std::filesystem::path>& beside);
    // Whether this process runs an unproven version's counted start.
    bool unproven(const ProcessId& process = own_process()) const;
    // This start was asked to stop: no failure of the release.
    void stopped(const ProcessId& process = own_process());
    // This start proved the version: the previous folder goes. True when it did.
    bool prove(const ProcessId& process = own_process());
    // This start failed to come up: the previous folder is put back now. Gives the version.
    std::optional<std::string> fail_start(const ProcessId& process = own_process());
    // The version put back last, for the notice; dismissed by the user.
    std::optional<std::string> notice() const;
    void dismiss_notice();
    // Whether `version` could not start here before.
    bool failed_here(std::string_view version) const;

    // --- The watcher of a first start. ---
    // The start of `version` ended or was killed before it reported: true when the previous
    // folder was put back (the watcher then starts its launcher); false when the start was
    // stopped on request, or the record settled otherwise meanwhile.
    bool start_ended_unreported(std::string_view version);

    // --- The updater. ---
    // Whether an install may begin now: the record's lock can be had. Fails with the sentence.
    Result<> can_begin_install() const;
    // An install begins: the running version proved itself, what an earlier update kept goes,
    // and the staging folders' names (chosen by the caller) are recorded before they are made.
    Result<> begin_install(const std::vector<std::string>& staging);
    // The new folder `staged` (one of the staging names) is about to be swapped into place.
    Result<> before_swap(std::string_view version, const std::filesystem::path& staged);
    // The install ends without a swap (or the swap failed): it is forgotten.
    void install_abandoned();

  private:
    std::filesystem::path m_installed;
    std::chrono::milliseconds m_wait;
};

}  // namespace bc::fw
