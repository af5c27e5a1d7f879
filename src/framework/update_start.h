#pragma once
// The first start of a program that an update installed, seen from both sides.
//
// After the folder swap the old application folder stays beside the new one under its staging
// name (".{product}-{version}-updater-{random}") and holds a FIFO named kStartedSignal. A
// watcher process, the old program run as "{program} --update-guard ...", waits on that FIFO
// and on the updating process, which restarts into the new program through its launcher:
//  - the new program writes to the FIFO once its start-up is complete (finish_update_start):
//    the watcher's work is done, and the install's record (install_record.h) keeps the old
//    folder until the new version has proven itself;
//  - the new program ends, or does not report within the limit (it is then killed), without
//    having written and without having been asked to stop: the watcher puts the old folder
//    back through the record, which remembers the version, and starts the old program through
//    its launcher; that program finds the version that did not start in its environment.
//
// Threads: run_update_guard and capture_update_start_note belong at the top of main(), before
// any thread starts; the rest may run on any thread.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace bc::fw {

inline constexpr std::string_view kUpdateGuardSwitch = "--update-guard";
// The program's own check that an install runs on a staged copy before the swap. An install
// asks for it through the environment instead, with no argument, so that the staged launcher
// starts its program the way it does for users.
inline constexpr std::string_view kSelfCheckSwitch = "--self-check";
inline constexpr const char* kSelfCheckVariable = "BRINDLECOVE_SELF_CHECK";
inline constexpr const char* kStartedSignal = "update-started";
inline constexpr const char* kDidNotStartVariable = "BRINDLECOVE_UPDATE_DID_NOT_START";

// What the watcher needs to know.
struct GuardRequest {
    pid_t pid = 0;                    // the updating process, which becomes the new program
    std::filesystem::path installed;  // the installed folder, the new one after the swap
    std::filesystem::path kept;       // the old folder under its staging name
    std::filesystem::path program;    // the old program's launcher in the installed folder
    std::filesystem::path data_dir;   // where the install's record is; empty: none
    std::string version;              // the version that is starting
    std::chrono::milliseconds limit{60'000};
    std::vector<std::string> args;  // the old program's arguments, argv[0] first
    bool operator==(const GuardRequest&) const = default;
};

// The watcher's command line ("{watcher} --update-guard ...") and its reading.
std::vector<std::string> guard_command(const std::filesystem::path& watcher,
                                       const GuardRequest& request);
std::optional<GuardRequest> read_guard_command(const std::vector<std::string>& argv);

// The FIFO's two ends, opened by the installing process and handed to the watcher at these
// descriptor numbers: the FIFO has a reader from before the watcher runs its first line, so a
// new program that reports while the watcher is still loading is heard, however slow the
// machine.
inline constexpr int kGuardReaderFd = 3;
inline constexpr int kGuardWriterFd = 4;

// Starts the watcher as a process of its own, handing it `reader` and `writer` (the FIFO's
// ends): it is not tied to this process's life, since it must outlive the exec into the new
// program.
Result<> start_update_guard(const std::filesystem::path& watcher, const GuardRequest& request,
                            int reader, int writer);

// The watcher's body, given the whole argument list. Gives the exit code; when it starts the
// old program it does not return.
int run_update_guard(const std::vector<std::string>& argv);

// In a program whose start-up is complete: tells a waiting watcher, then removes what updates
// left beside `installed` (the staging folder of an install that was killed, a kept old folder
// no longer needed): every entry of its parent named ".{product_name}-...-updater-...", except
// the old folder that the record in `data_dir` keeps until the new version is proven.
void finish_update_start(const std::filesystem::path& installed, std::string_view product_name,
                         const std::filesystem::path& data_dir = {});

// Marks this program as one that answers kUpdateGuardSwitch (its main() calls run_update_guard),
// so that an install may use it as the watcher. Test programs never do.
void answer_update_guard();
// The watcher for an install in this process: "/proc/self/exe" when it answers the switch, else
// empty (nothing watches).
std::filesystem::path update_guard_program();

// Whether an install asked this start for the self-check (kSelfCheckVariable); the variable is
// removed, so that nothing this program starts sees it. Call before any thread starts.
bool take_self_check_request();

// Reads kDidNotStartVariable once and removes it from the environment, so that no later start
// sees it again. Call before any thread starts.
void capture_update_start_note();
// The version of the update that could not start when this program was started in its place.
std::optional<std::string> update_that_did_not_start();

}  // namespace bc::fw
