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

// The body of the command `install_need`: reads "id" on the async runtime,
// empties the progress text and runs install_need_blocking on the blocking
// pool; answers null on success and rejects with the failure text otherwise.
void install_need(fw::App& app, fw::Invocation call);

// "git": the package-manager install; "git-for-windows": the Git for Windows
// install; any other id fails with "Brindlecove cannot install {id}."
Result<> install_need_blocking(const std::string& id);

// Runs "pkexec <manager> <its three arguments>" for the first package manager
// found on PATH, and waits for it.
Result<> install_git_with_package_manager();

}  // namespace bc::setup
