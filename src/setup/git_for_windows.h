#pragma once
// The install of one fixed Git for Windows release: download with curl.exe
// (or reuse of a complete earlier download), SHA-256 check against the
// built-in release record, silent per-user install, and PATH made to show
// the fresh Git to every program started afterwards.
//
// Threads: install_git_for_windows blocks for the whole download and install
// and runs on the blocking pool only. put_git_on_path changes the process's
// environment.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/result.h"

namespace bc::setup {

struct GitFile {
    std::string name;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
};

struct GitRelease {
    std::string version;
    GitFile installer;
};

// The release record as built into the program (JSON text).
extern const std::string_view kGitReleaseRecord;

// Reads "version" and "installer" of a release record; a missing or repeated
// member, or one of the wrong type, is an error.
Result<GitRelease> read_git_release(std::string_view record);

// "2.56.0.2" -> "2.56"; a version without a dot gives itself.
std::string short_version(std::string_view version);

// The folders the install works with, from the environment by default.
struct GitInstallPlaces {
    std::filesystem::path temp_dir;                       // the download folder's parent
    std::optional<std::filesystem::path> local_app_data;  // %LOCALAPPDATA%
    std::optional<std::filesystem::path> program_files;   // %ProgramFiles%

    static GitInstallPlaces from_environment();
};

using ProgressSink = std::function<void(std::string)>;

// Runs the whole install. The record and places are parameters so that a
// test can install a stand-in; progress lines go to the install progress
// text unless a sink is given.
Result<> install_git_for_windows(
    std::string_view record = kGitReleaseRecord,
    const GitInstallPlaces& places = GitInstallPlaces::from_environment(),
    const ProgressSink& progress = {});

// Puts the first Git folder that holds git.exe in front of PATH, unless
// git.exe is found on PATH already.
void put_git_on_path(const GitInstallPlaces& places = GitInstallPlaces::from_environment());

// "Git's installer did not start ({message})."
std::string installer_start_error(const std::string& message);

// How the installer's end reads: success for exit code 0, otherwise the
// failure text with the code as a signed 32-bit number.
Result<> installer_outcome(const proc::ExitStatus& status);

}  // namespace bc::setup
