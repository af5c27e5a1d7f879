#pragma once
// The first start of a program that an update installed, seen from both sides.
//
// After the folder swap the old application folder stays beside the new one under its staging
// name (".{product}-{version}-updater-{random}") and holds a FIFO named kStartedSignal. A
// watcher process, the old program run as "{program} --update-guard ...", waits on that FIFO
// and on the updating process, which restarts into the new program through its launcher:
//  - the new program writes to the FIFO once its start-up is complete (finish_update_start):
//    the watcher's work is done, and the update transaction (update_transaction.h) keeps the
//    old folder until the new version has proven itself;
//  - the new program ends, or does not report within the limit (it is then killed): the
//    watcher tells the transaction, which decides; when it put the old folder back (the start
//    was not one stopped on request), the watcher starts the old program through its launcher,
//    and that program finds the notice in the transaction's record.
//
// Threads: run_update_guard belongs at the top of main(), before any thread starts; the rest
// may run on any thread.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/update_transaction.h"
#include "support/result.h"

namespace bc::fw {

inline constexpr std::string_view kUpdateGuardSwitch = "--update-guard";
// The program's own check that an install runs on a staged copy before the swap. An install
// asks for it through the environment instead, with no argument, so that the staged launcher
// starts its program the way it does for users.
inline constexpr std::string_view kSelfCheckSwitch = "--self-check";
inline constexpr const char* kSelfCheckVariable = "BRINDLECOVE_SELF_CHECK";

// What the watcher needs to know.
struct GuardRequest {
    pid_t pid = 0;                    // the updating process, which becomes the new program
    std::filesystem::path installed;  // the installed folder, the new one after the swap
    std::filesystem::path kept;       // the old folder under its staging name
    std::filesystem::path program;    // the old program's launcher in the installed folder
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

// In a program whose start-up is complete: tells a waiting watcher (through the FIFO of every
// entry of the parent named ".{product_name}-...-updater-..."), then lets the update transaction
// of `installed` remove what its record says may go.
void finish_update_start(const std::filesystem::path& installed, std::string_view product_name);

// Marks this program as one that answers kUpdateGuardSwitch (its main() calls run_update_guard),
// so that an install may use it as the watcher. Test programs never do.
void answer_update_guard();
// The watcher for an install in this process: "/proc/self/exe" when it answers the switch, else
// empty (nothing watches).
std::filesystem::path update_guard_program();

// Whether an install asked this start for the self-check (kSelfCheckVariable); the variable is
// removed, so that nothing this program starts sees it. Call before any thread starts.
bool take_self_check_request();

}  // namespace bc::fw
