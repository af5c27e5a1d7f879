#pragma once
// The install command of the setup page and the install of git through a
// Linux package manager.
//
// Threads: install_need may be called on any thread and returns at once; the
// install itself runs on the blocking pool and answers the call from there.
// The other functions here block for as long as an install runs (minutes) and
// must never run on the event-loop thread or a worker of the async runtime.
#include <string>
#include <string_view>

#include "framework/app.h"
#include "support/result.h"

namespace bc::setup {

// The folders pkexec and the package managers are looked for in: the fixed
// system folders, never the caller's PATH, because what they name runs as
// root once the password is given.
inline constexpr std::string_view kSystemProgramFolders = "/usr/bin:/bin:/usr/sbin:/sbin";

// The folders the command `install_need` uses: kSystemProgramFolders unless
// the program itself set others before start-up (only the end-to-end test
// variant does, to stand in for the system's programs; nothing reads them
// from the environment).
std::string program_folders();
void set_program_folders(std::string folders);

// The body of the command `install_need`: reads "id" on the async runtime,
// empties the progress text and runs install_need_blocking on the blocking
// pool; answers null on success and rejects with the failure text otherwise.
// `program_folders` is where the git install looks for its programs.
void install_need(fw::App& app, fw::Invocation call,
                  std::string_view program_folders = kSystemProgramFolders);

// "git": the package-manager install; "git-for-windows": the Git for Windows
// install; any other id fails with "Brindlecove cannot install {id}."
Result<> install_need_blocking(const std::string& id,
                               std::string_view program_folders = kSystemProgramFolders);

// Runs "/path/to/pkexec /path/to/<manager> <its three arguments>" for the
// first package manager found in `folders`, and waits for it.
Result<> install_git_with_package_manager(std::string_view folders = kSystemProgramFolders);

}  // namespace bc::setup
