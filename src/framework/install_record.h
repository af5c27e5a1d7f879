#pragma once
// What an update has done and still has to prove, kept in the data folder so that no process's
// death loses it ("update-install.json").
//
// An install writes the record before it swaps the folders: the version put in place, the
// previous folder kept beside it under its staging name, and the new folder's identity (so a
// reader can tell whether the swap happened). From then on every start of the instance counts:
//  - the launcher, once it is the instance, counts a start of the unproven version; when it
//    finds one counted before that neither proved the version nor was stopped on request, that
//    start failed to come up: it puts the previous folder back and starts it instead;
//  - the watcher of the first start does the same at once when the new program ends or hangs
//    before it reports its start;
//  - the program marks a stop it was asked for (a signal, Quit), which is no failure of the
//    release, and proves the version once it has run for a while: the previous folder goes.
// A version put back is remembered as one that could not start here, so that no check installs
// it or goes back to it by itself again.
//
// Threads: every operation is a whole read-change-write under a lock file beside the record,
// safe from any thread and any process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace bc::fw {

inline constexpr const char* kInstallRecordFile = "update-install.json";
// How long a new version runs before it counts as proven and the previous folder goes.
inline constexpr std::chrono::seconds kProvingTime{60};

struct PendingInstall {
    std::string version;              // installed, not proven yet
    std::filesystem::path installed;  // the installed folder
    std::filesystem::path kept;       // the previous folder, under its staging name
    std::string folder;               // the new folder's identity ("device:inode")
    unsigned starts = 0;              // its starts that neither proved it nor were stopped
    bool stopped = false;             // its last start was stopped on request
    bool operator==(const PendingInstall&) const = default;
};

struct InstallRecord {
    std::optional<PendingInstall> pending;
    std::map<std::string, std::string> failed;  // version → why, for versions put back here
    bool operator==(const InstallRecord&) const = default;
};

// The record as it stands; an empty one when there is none or it cannot be read.
InstallRecord load_install_record(const std::filesystem::path& data_dir);
// Loads, changes and saves the record under its lock.
Result<> change_install_record(const std::filesystem::path& data_dir,
                               const std::function<void(InstallRecord&)>& change);

// "device:inode" of a folder, empty when it cannot be looked at.
std::string folder_identity(const std::filesystem::path& folder);

// The sentence for a version that was put back.
inline constexpr std::string_view kDidNotStartReason = "it could not start";

// At a start of the instance running from `own_folder`: counts the start of an unproven version
// installed there, or puts the previous folder back when an earlier start of it failed to come
// up. Gives the version put back, if any (the caller then starts the installed folder's program,
// which is the previous one again). A record about another folder, or about a swap that never
// happened, is settled without touching the installed folder.
std::optional<std::string> settle_pending_install(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& own_folder);

// Puts the previous folder back in place of `version` when that version is installed and not
// proven, removes the new folder and remembers the version as one that could not start. True
// when it put the folder back.
bool put_back_previous(const std::filesystem::path& data_dir, std::string_view version);

// The program running from `installed`, the unproven version, was asked to stop: no failure of
// the release.
void note_install_stopped(const std::filesystem::path& data_dir,
                          const std::filesystem::path& installed);
// The program running from `installed` has run long enough: the previous folder goes and the
// record is settled.
void prove_install(const std::filesystem::path& data_dir, const std::filesystem::path& installed);
// Whether the program running from `installed` is an unproven version.
bool install_unproven(const std::filesystem::path& data_dir,
                      const std::filesystem::path& installed);

}  // namespace bc::fw
