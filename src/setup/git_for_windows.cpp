/*
 * Installs one fixed Git for Windows release. The built-in JSON record is parsed into a
 * GitRelease, and its installer digest must be well-formed hex before anything else happens. A
 * private download folder is made, and a file already there is reused only if its SHA-256 matches.
 * Otherwise curl.exe fetches it while the growing file size drives progress lines, and the result
 * is hashed again. The checked file is made runnable, run silently, deleted, and its exit status
 * is turned into a message; on success put_git_on_path puts Git's cmd folder in front of this
 * process's PATH.
 */
#include "setup/git_for_windows.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "setup/file_sha256.h"
#include "setup/find_program.h"
#include "setup/progress.h"
#include "support/strict_json.h"

// The SHA-256 digests that the Git for Windows project publishes for the
// installer and the source archive of the release below. They are settings of
// the build; without the installer's digest nothing is downloaded or run.
#ifndef BRINDLE_GIT_FOR_WINDOWS_SHA256
#define BRINDLE_GIT_FOR_WINDOWS_SHA256 ""
#endif
#ifndef BRINDLE_GIT_FOR_WINDOWS_SOURCE_SHA256
#define BRINDLE_GIT_FOR_WINDOWS_SOURCE_SHA256 ""
#endif

namespace bc::setup {

namespace fs = std::filesystem;

namespace {

// The digest macros are spliced into the two sha256 strings at compile time. A macro left at its
// default gives a text that is not 64 hex digits, so is_sha256_hex rejects it and the install
// stops with kNoDigest. read_git_release reads only version and installer from this text.
constexpr char kRecordText[] =
    "{\r\n"
    "  \"version\": \"2.56.0.2\",\r\n"
    "  \"tag\": \"v2.56.0.windows.2\",\r\n"
    "  \"published\": \"2026-10-05T21:42:10Z\",\r\n"
    "  \"installer\": {\r\n"
    "    \"name\": \"Git-2.56.0.2-64-bit.exe\",\r\n"
    "    \"url\": \"https://github.com/git-for-windows/git/releases/download/v2.56.0.windows.2/"
    "Git-2.56.0.2-64-bit.exe\",\r\n"
    "    \"size\": 66763664,\r\n"
    "    \"sha256\": \"" BRINDLE_GIT_FOR_WINDOWS_SHA256
    "\"\r\n"
    "  },\r\n"
    "  \"source\": {\r\n"
    "    \"name\": \"git-v2.56.0.windows.2.tar.gz\",\r\n"
    "    \"url\": \"https://github.com/git-for-windows/git/archive/refs/tags/"
    "v2.56.0.windows.2.tar.gz\",\r\n"
    "    \"size\": 12870087,\r\n"
    "    \"sha256\": \"" BRINDLE_GIT_FOR_WINDOWS_SOURCE_SHA256
    "\"\r\n"
    "  }\r\n"
    "}\r\n";

// Passed after the installer path so it runs unattended and installs for the current user only.
constexpr const char* kSwitches[] = {"/VERYSILENT", "/NORESTART",        "/NOCANCEL",
                                     "/SP-",        "/SUPPRESSMSGBOXES", "/CURRENTUSER"};

constexpr std::string_view kMismatch =
    "The install did not finish: the download did not match Git for Windows' published file.";
constexpr std::string_view kNotFinished = "The download did not finish.";
constexpr std::string_view kNoDigest =
    "This build of Brindlecove cannot install Git for Windows: it carries no digest to check "
    "the download against. Install Git for Windows yourself, then check again.";
constexpr auto kPollInterval = std::chrono::milliseconds(400);
constexpr std::uint64_t kMillion = 1'000'000;

Result<std::string> required_text(const nlohmann::json& object, const char* key,
                                  const char* where) {
    auto it = object.find(key);
    if (it == object.end())
        return fail(std::string("The ") + where + " has no member \"" + key + "\".");
    if (!it->is_string())
        return fail(std::string("The member \"") + key + "\" of the " + where + " is not a text.");
    return it->get<std::string>();
}

// A download name is one plain file name, so the file stays in its folder.
bool is_plain_file_name(const std::string& name) {
    // Refuses empty, "." and "..", any slash or backslash, and embedded NULs, so folder / name
    // cannot leave the download folder.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Zero while curl has not created the file yet or its size cannot be read, so progress starts at 0
// MB.
std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code error;
    std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

// The download folder is made private to this user: a file there is run once
// its digest matched, so nobody else may be able to swap it meanwhile.
Result<> make_download_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(error.message());
#ifndef _WIN32
    struct stat info {};
    // lstat, not stat, so a symlink at the folder's path fails the directory check instead of
    // being followed. The folder must also belong to the effective user before its mode is set to
    // owner-only (0700).
    if (::lstat(folder.c_str(), &info) != 0) return fail(std::system_category().message(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return fail("The download folder " + folder.string() + " is not this user's own folder.");
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) return fail(error.message());
#endif
    return {};
}

// A checked installer must be runnable; on Windows any file is.
Result<> make_runnable(const fs::path& file) {
#ifndef _WIN32
    std::error_code error;
    fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add, error);
    if (error) return fail(error.message());
#else
    (void)file;
#endif
    return {};
}

// Starts curl.exe and watches the file grow until curl has ended.
Result<> download(const GitRelease& release, const fs::path& installer,
                  const std::string& short_ver, const ProgressSink& progress) {
    // Whole megabytes for progress: 66763664 bytes shows as 66 MB.
    const std::uint64_t total_mb = release.installer.size / kMillion;
    // Far above the real size, so only a runaway download is stopped.
    const std::uint64_t size = release.installer.size;
    // cap = 2 × size + 1,000,000; for 66763664 bytes that is 134527328. A size above UINT64_MAX /
    // 4 uses UINT64_MAX, so the doubling cannot wrap.
    const std::uint64_t cap = size > UINT64_MAX / 4 ? UINT64_MAX : size * 2 + kMillion;

    proc::SpawnOptions options;  // standard streams are inherited
    // -f makes curl end with a failure on an HTTP error, -sS hides the meter but keeps error text,
    // and -L follows redirects; the output goes straight to the installer path.
    auto child = proc::spawn({"curl.exe", "-fsSL", "-o", installer.string(), release.installer.url},
                             options);
    if (!child) return fail("The download did not start (" + child.error() + ").");

    for (;;) {
        std::uint64_t got = size_or_zero(installer);
        // Past the cap, curl is killed and reaped, and the partial file is removed so the next
        // attempt starts clean.
        if (got > cap) {
            (void)child->kill();
            (void)child->wait();
            remove_quietly(installer);
            return fail(std::string(kNotFinished));
        }
        progress("Downloading Git for Windows " + short_ver + " (" +
                 std::to_string(got / kMillion) + " of " + std::to_string(total_mb) + " MB)");
        // Size and progress are taken before the exit check, so each poll emits one line; a
        // successful exit returns at once, and the caller's digest check decides whether the file
        // is good.
        auto ended = child->try_wait();
        if (!ended) return fail(ended.error());
        if (*ended) {
            if (!(*ended)->success()) return fail(std::string(kNotFinished));
            return {};
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace

// sizeof counts the terminating NUL, hence the minus one.
const std::string_view kGitReleaseRecord{kRecordText, sizeof kRecordText - 1};

Result<GitRelease> read_git_release(std::string_view record) {
    auto parsed = json::parse_strict(record);
    if (!parsed) return fail(parsed.error());
    const nlohmann::json& root = *parsed;
    if (!root.is_object()) return fail("The Git release record is not a JSON object.");

    GitRelease release;
    auto version = required_text(root, "version", "Git release record");
    if (!version) return fail(version.error());
    release.version = std::move(*version);

    auto installer = root.find("installer");
    if (installer == root.end()) return fail("The Git release record has no member \"installer\".");
    if (!installer->is_object())
        return fail("The member \"installer\" of the Git release record is not an object.");
    const char* where = "installer record";
    auto name = required_text(*installer, "name", where);
    if (!name) return fail(name.error());
    auto url = required_text(*installer, "url", where);
    if (!url) return fail(url.error());
    auto sha256 = required_text(*installer, "sha256", where);
    if (!sha256) return fail(sha256.error());
    auto size = installer->find("size");
    if (size == installer->end()) return fail("The installer record has no member \"size\".");
    std::uint64_t bytes = 0;
    // Anything get_unsigned does not accept as an unsigned 64-bit integer fails here rather than
    // being converted.
    if (!json::get_unsigned(*size, bytes))
        return fail(
            "The member \"size\" of the installer record is not an unsigned 64-bit integer.");
    // The name is checked only after every member has been read, so a record that lacks a member
    // reports that first.
    if (!is_plain_file_name(*name))
        return fail("The member \"name\" of the installer record is not a plain file name.");

    release.installer = GitFile{std::move(*name), std::move(*url), bytes, std::move(*sha256)};
    return release;
}

std::string short_version(std::string_view version) {
    std::size_t first = version.find('.');
    if (first == std::string_view::npos) return std::string(version);
    std::size_t second = version.find('.', first + 1);
    return std::string(version.substr(0, second));
}

GitInstallPlaces GitInstallPlaces::from_environment() {
    GitInstallPlaces places;
    std::error_code error;
    // Falls back to /tmp when no temp folder can be determined. The two optional folders stay
    // empty when their variables are unset, and put_git_on_path then skips them.
    places.temp_dir = fs::temp_directory_path(error);
    if (error) places.temp_dir = "/tmp";
    if (auto value = env_var("LOCALAPPDATA")) places.local_app_data = fs::path(*value);
    if (auto value = env_var("ProgramFiles")) places.program_files = fs::path(*value);
    return places;
}

std::string installer_start_error(const std::string& message) {
    return "Git's installer did not start (" + message + ").";
}

Result<> installer_outcome(const proc::ExitStatus& status) {
    if (status.success()) return {};
    if (auto code = status.code())
        return fail("Git's installer stopped with code " + std::to_string(*code) + ".");
    // Only a Unix child ends by a signal; it has no exit code to show.
    return fail("Git's installer stopped (" + status.text() + ").");
}

Result<> install_git_for_windows(std::string_view record, const GitInstallPlaces& places,
                                 const ProgressSink& sink) {
    // An empty sink falls back to set_install_progress, so progress lines always reach the install
    // progress text.
    const ProgressSink progress = sink ? sink : ProgressSink(set_install_progress);

    auto release = read_git_release(record);
    if (!release) return fail(release.error());
    // Without a published digest no file could ever be trusted, so nothing is
    // fetched or run at all.
    if (!is_sha256_hex(release->installer.sha256)) return fail(std::string(kNoDigest));

    const std::string short_ver = short_version(release->version);
    // A fixed folder name under temp_dir lets a later run find and reuse an earlier complete
    // download.
    const fs::path folder = places.temp_dir / "brindlecove-git";
    const fs::path installer = folder / release->installer.name;
    if (auto made = make_download_folder(folder); !made) return fail(made.error());

    // A failed hash (for example, no file yet) or a different digest both lead to deleting
    // whatever is there and downloading afresh; a matching file skips curl entirely.
    auto existing = file_sha256_hex(installer);
    if (!existing || *existing != release->installer.sha256) {
        remove_quietly(installer);
        if (auto got = download(*release, installer, short_ver, progress); !got)
            return fail(got.error());
        auto digest = file_sha256_hex(installer);
        if (!digest) return fail(digest.error());
        // A fresh download that does not match is removed, so it is neither run nor reused by a
        // later attempt.
        if (*digest != release->installer.sha256) {
            remove_quietly(installer);
            return fail(std::string(kMismatch));
        }
    }
    if (auto runnable = make_runnable(installer); !runnable) return fail(runnable.error());

    progress("Installing Git for Windows " + short_ver);

    std::vector<std::string> argv{installer.string()};
    argv.insert(argv.end(), std::begin(kSwitches), std::end(kSwitches));
    proc::SpawnOptions options;
    // Stdin is the null device, so the installer cannot wait on console input.
    options.in = proc::Stdio::Null;
    auto child = proc::spawn(argv, options);
    if (!child) return fail(installer_start_error(child.error()));
    auto status = child->wait();
    // Removed once waited for, whatever the status, so a later run downloads again.
    remove_quietly(installer);
    if (!status) return fail(status.error());
    if (auto outcome = installer_outcome(*status); !outcome) return outcome;

    // The PATH change is made in this process, so only the programs it starts afterwards see it.
    put_git_on_path(places);
    return {};
}

void put_git_on_path(const GitInstallPlaces& places) {
    const std::string path = env_var("PATH").value_or(std::string());
    if (find_program("git.exe", path, std::nullopt)) return;

    std::vector<fs::path> candidates;
    // The per-user location is tried first, matching /CURRENTUSER, then the machine-wide one.
    if (places.local_app_data)
        candidates.push_back(*places.local_app_data / "Programs" / "Git" / "cmd");
    if (places.program_files) candidates.push_back(*places.program_files / "Git" / "cmd");

    for (const fs::path& folder : candidates) {
        if (!is_program_file(folder / "git.exe")) continue;
        std::vector<std::string> folders{folder.string()};
        // An empty PATH has no folders; split as a list it would add the
        // current folder to the search path.
        if (!path.empty())
            for (std::string& old : proc::split_search_path(path))
                folders.push_back(std::move(old));
        auto joined = proc::join_search_path(folders);
        if (!joined) return;
#ifdef _WIN32
        // Only the first candidate holding git.exe is put in front of PATH; if joining fails, PATH
        // is left unchanged.
        _putenv_s("PATH", joined->c_str());
#else
        ::setenv("PATH", joined->c_str(), 1);
#endif
        return;
    }
}

}  // namespace bc::setup
