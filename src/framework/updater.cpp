#include "framework/updater.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "framework/release_document.h"
#include "framework/update_start.h"
#include "support/archive_unpack.h"
#include "support/base64.h"
#include "support/fd.h"
#include "support/http_download.h"
#include "support/http_fetch.h"
#include "support/minisign.h"
#include "support/url.h"
#include "support/utf8.h"

extern char** environ;

namespace bc::fw {

namespace {

namespace fs = std::filesystem;

// The program an installer must hold at its top, so that a restart finds something to run.
constexpr const char* kProgramName = "brindlecove-desktop";

std::string system_text(const fs::path& path, int error) {
    return path.string() + ": " + std::error_code(error, std::system_category()).message();
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The text of a minisign file given as Base64.
std::optional<std::string> decoded_text(std::string_view base64_text) {
    auto bytes = base64::decode(trimmed(base64_text));
    if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
    return bytes;
}

Result<minisign::PublicKey> release_key(const std::string& pubkey) {
    const auto text = decoded_text(pubkey);
    if (!text) return fail("the built-in public key is not readable");
    auto key = minisign::read_public_key(*text);
    if (!key) return fail("the built-in public key is not readable (" + key.error() + ")");
    return key;
}

Result<minisign::Signature> installer_signature(const std::string& signature) {
    const auto text = decoded_text(signature);
    if (!text) return fail("the installer's signature is not readable");
    auto read = minisign::read_signature(*text);
    if (!read) return fail("the installer's signature is not readable (" + read.error() + ")");
    return read;
}

bool names_accept(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name.size() == 6 && std::equal(name.begin(), name.end(), "accept", [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
            })) {
            return true;
        }
    }
    return false;
}

// Removes every entry of `folder` whose name starts with `prefix` and holds "-updater-".
void remove_matching(const fs::path& folder, const std::string& prefix) {
    std::error_code error;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator walk(folder, error), end; !error && walk != end;
         walk.increment(error)) {
        const std::string name = utf8::replace_invalid(walk->path().filename().native());
        if (name.starts_with(prefix) && name.find("-updater-") != std::string::npos) {
            doomed.push_back(walk->path());
        }
    }
    for (const auto& path : doomed) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

std::string random_suffix() {
    unsigned char bytes[6];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (errno != EINTR)
            break;
    }
    if (got < sizeof bytes)
        return std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

// The version text as part of a file name: the characters of a semantic version stay, anything
// else (a path separator in a hand-made release record) becomes "_". A name holds at most 255
// bytes and a semantic version may be longer (its build part has no limit), so only its start is
// used: it is there for people who look at the folder, and nothing reads it back.
std::string name_safe(std::string_view text) {
    constexpr std::size_t kLongest = 64;
    std::string name;
    for (char c : text.substr(0, kLongest)) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
        name += plain ? c : '_';
    }
    return name;
}

Result<fs::path> installed_folder(const fs::path& configured) {
    std::error_code error;
    fs::path folder = configured;
    if (folder.empty()) {
        const fs::path program = fs::read_symlink("/proc/self/exe", error);
        if (error) return fail("/proc/self/exe: " + error.message());
        folder = program.parent_path();
    }
    // The swap works on the real folder, not on a link to it.
    const fs::path real = fs::canonical(folder, error);
    if (error) return fail(folder.string() + ": " + error.message());
    if (!fs::is_directory(real, error)) return fail(real.string() + " is not a folder");
    if (real == real.root_path()) return fail(real.string() + " cannot be replaced");
    return real;
}

// Removes whatever has the staged name when the install ends: the new folder when something
// failed before the swap, the old application folder after it.
class StagedFolder {
  public:
    explicit StagedFolder(fs::path path) : m_path(std::move(path)) {}
    ~StagedFolder() {
        if (m_path.empty()) return;
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;
    // Leaves the folder in place: the old application folder, kept for the watcher.
    void keep() { m_path.clear(); }

  private:
    fs::path m_path;
};

// The plain cause when the file system under `folder` did not take a change: a full disk says
// so, since freeing room is what the user can do about it.
std::string folder_cause(const fs::path& folder, int error) {
    if (error == ENOSPC || error == EDQUOT)
        return "the disk holding " + folder.string() + " is full";
    return "the folder " + folder.string() + " could not be changed";
}

// The detail of an install failure goes to standard error; the caller gets the plain cause.
Result<> failed(const std::string& cause, const std::string& detail) {
    std::fprintf(stderr, "update install: %s\n", detail.c_str());
    std::fflush(stderr);
    return fail(cause);
}

Result<> writable_parent(const fs::path& installed) {
    const fs::path parent = installed.parent_path();
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        std::fprintf(stderr, "update install: %s\n", system_text(parent, errno).c_str());
        return fail(installed.string());
    }
    return {};
}

// The running program's argument list, to start it again the same way.
std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(fd);
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

// Runs the staged program's self-check from its own folder: it must load, build its context and
// end with 0 within `limit`. Its standard error is ours, so its own words reach the log.
// (Started with posix_spawn and watched through a process descriptor, so that it works in any
// process, a forked one included.)
Result<> self_check(const fs::path& program, std::chrono::milliseconds limit) {
    const std::string cause = "the new version's program could not start";
    std::string path = program.string();
    std::string folder = program.parent_path().string();
    std::string option = "--self-check";
    char* argv[] = {path.data(), option.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t child = 0;
    const int error = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return failed(cause, path + " --self-check: " + system_text(program, error));

    const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (ended < 0 || left.count() <= 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            if (process >= 0) ::close(process);
            return failed(cause, path + " --self-check did not end within " +
                                     std::to_string(limit.count()) + " ms");
        }
        if (process >= 0) {
            pollfd watch{process, POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            ::usleep(10'000);
        }
    }
    if (process >= 0) ::close(process);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string how = WIFEXITED(status)
                                    ? "exit code " + std::to_string(WEXITSTATUS(status))
                                    : "signal " + std::to_string(WTERMSIG(status));
        return failed(cause, path + " --self-check ended with " + how);
    }
    return {};
}

// The watcher is ready once it holds the FIFO open for reading: until then opening it for
// writing without waiting fails with ENXIO. A new program that reported earlier would not be
// heard.
Result<> watcher_ready(const fs::path& signal) {
    constexpr auto kReadyLimit = std::chrono::seconds(10);
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    for (;;) {
        const int fd = ::open(signal.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return {};
        }
        if (errno != ENXIO) return fail(system_text(signal, errno));
        if (std::chrono::steady_clock::now() > deadline) {
            return fail("the watcher did not open " + signal.string());
        }
        ::usleep(5'000);
    }
}

// One install at a time in this process: each begins by removing what earlier ones left beside
// the installed folder, which must not catch a folder another install is still filling.
std::mutex& install_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

Updater::Updater(UpdaterSettings settings, VersionTest test)
    : m_settings(std::move(settings)), m_test(std::move(test)) {}

Result<std::optional<UpdaterRelease>> Updater::check() const {
    if (m_settings.endpoints.empty()) return fail("the updater has no endpoint");
    std::string failure;
    for (const auto& endpoint : m_settings.endpoints) {
        auto text = http::fetch_text(
            endpoint, {.timeout = m_settings.timeout, .max_bytes = m_settings.max_document_bytes});
        if (!text) {  // the next endpoint may answer
            failure = text.error();
            continue;
        }
        auto document = read_release_document(*text, m_settings.platform_key);
        if (!document) return fail(document.error());
        const bool wanted = m_test ? m_test(m_settings.running, document->version)
                                   : document->version > m_settings.running;
        if (!wanted) return std::optional<UpdaterRelease>();
        return UpdaterRelease{document->version_text, document->url, {}, document->signature};
    }
    return fail(failure);
}

Result<std::vector<std::uint8_t>> Updater::download(const UpdaterRelease& release,
                                                    const ChunkHandler& on_chunk,
                                                    const FinishHandler& on_finish) const {
    // Both are read first, so that a release that can never verify costs no download.
    auto key = release_key(m_settings.pubkey);
    if (!key) return fail(key.error());
    auto signature = installer_signature(release.signature);
    if (!signature) return fail(signature.error());

    http::DownloadOptions options{.headers = release.headers,
                                  .stall_timeout = m_settings.timeout,
                                  .max_bytes = m_settings.max_download_bytes,
                                  .min_rate = m_settings.min_download_rate,
                                  .min_rate_window = m_settings.min_rate_window};
    if (!names_accept(options.headers)) {
        options.headers.emplace_back("Accept", "application/octet-stream");
    }
    // The pre-hashed kind is hashed on a thread of its own while the bytes arrive, so the
    // download and the hashing take the time of the slower one, not their sum; the legacy kind
    // needs the whole body at once and is checked at the end. Either way the body is given back
    // only after every byte of it was checked.
    std::optional<minisign::StreamVerifier> streamed;
    http::BodyReader hash_beside;
    if (signature->prehashed) {
        streamed.emplace(*key, *signature);
        hash_beside = [&streamed](std::span<const std::uint8_t> piece) { streamed->update(piece); };
    }

    auto body = http::download(
        release.url, options,
        [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> total) {
            if (on_chunk) on_chunk(chunk.size(), total);
        },
        hash_beside);
    if (!body) return fail(body.error());
    if (on_finish) on_finish();

    const auto verdict = streamed ? streamed->finish() : minisign::verify(*key, *signature, *body);
    if (!verdict) return fail("the installer's signature does not match it");
    return body;
}

Result<> Updater::can_install() const {
    auto target = installed_folder(m_settings.install_dir);
    if (!target) return failed("the installed folder could not be found", target.error());
    return writable_parent(*target);
}

Result<> Updater::install(const UpdaterRelease& release,
                          std::span<const std::uint8_t> installer) const {
    std::lock_guard lock(install_mutex());
    auto target = installed_folder(m_settings.install_dir);
    if (!target) return failed("the installed folder could not be found", target.error());
    if (auto writable = writable_parent(*target); !writable) {
        return fail("Brindlecove may not change " + writable.error());
    }
    const fs::path parent = target->parent_path();
    const std::string hidden_prefix = "." + m_settings.product_name + "-";
    remove_matching(parent, hidden_prefix);

    const auto folder_failure = [](const fs::path& path, int error) {
        return failed(folder_cause(path, error), system_text(path, error));
    };
    proc::Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) return folder_failure(parent, errno);
    std::string staged_name;
    for (int attempt = 0;; ++attempt) {
        staged_name = hidden_prefix + name_safe(release.version) + "-updater-" + random_suffix();
        if (::mkdirat(parent_fd.get(), staged_name.c_str(), 0755) == 0) break;
        if (errno != EEXIST || attempt == 8) return folder_failure(parent, errno);
    }
    const fs::path staged = parent / staged_name;
    StagedFolder cleanup(staged);

    if (auto unpacked = archive::unpack(installer, staged, m_settings.unpack_limits); !unpacked) {
        std::string detail = "the installer could not be unpacked: " + unpacked.error().text;
        if (const int error = unpacked.error().system_error; error != 0) {
            detail += ": " + std::error_code(error, std::system_category()).message();
            return failed(folder_cause(parent, error), detail);
        }
        return failed("the release archive is damaged", detail);
    }
    struct stat program {};
    if (::lstat((staged / kProgramName).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
        (program.st_mode & S_IXUSR) == 0) {
        return failed(
            "the release holds no program",
            std::string("the installer holds no runnable ") + kProgramName + " at its top");
    }
    if (auto checked = self_check(staged / kProgramName, m_settings.self_check_limit); !checked) {
        return checked;
    }

    // The new folder takes the place and the permissions of the old one, and everything in it
    // is on disk before it becomes the installed folder.
    proc::Fd staged_fd(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (staged_fd.get() < 0) return folder_failure(staged, errno);
    struct stat old_folder {};
    if (::stat(target->c_str(), &old_folder) != 0) return folder_failure(*target, errno);
    if (::fchmod(staged_fd.get(), old_folder.st_mode & 07777) != 0) {
        return folder_failure(staged, errno);
    }
    if (::syncfs(staged_fd.get()) != 0) return folder_failure(staged, errno);

    const auto swap = [&] {
        return ::renameat2(parent_fd.get(), staged_name.c_str(), parent_fd.get(),
                           target->filename().c_str(), RENAME_EXCHANGE) == 0;
    };
    if (!swap()) return folder_failure(*target, errno);
    ::fsync(parent_fd.get());
    // The staged name now holds the old application folder.
    if (m_settings.start_watcher.empty()) return {};

    // The old folder stays until the new program has started; a watcher puts it back otherwise.
    const fs::path signal = staged / kStartedSignal;
    GuardRequest request;
    request.pid = ::getpid();
    request.installed = *target;
    request.kept = staged;
    std::error_code error;
    request.program = *target / fs::read_symlink("/proc/self/exe", error).filename();
    if (error) request.program = *target / kProgramName;
    request.version = release.version;
    request.limit = m_settings.start_limit;
    request.args = own_arguments();
    Result<> watching = ::mkfifo(signal.c_str(), 0600) == 0
                            ? start_update_guard(m_settings.start_watcher, request)
                            : fail(system_text(signal, errno));
    if (watching) watching = watcher_ready(signal);
    if (!watching) {
        // Without a watcher nothing could undo a start that fails: the old folder goes back.
        const int swap_error = swap() ? 0 : errno;
        ::fsync(parent_fd.get());
        if (swap_error != 0) {
            std::fprintf(stderr, "update install: %s\n", system_text(*target, swap_error).c_str());
            return {};  // the new folder stays installed; its start is not watched
        }
        return failed("the start of the new version could not be watched", watching.error());
    }
    cleanup.keep();
    return {};
}

void remove_updater_leftovers(const fs::path& temp_dir, std::string_view product_name) {
    std::error_code error;
    const fs::path folder = temp_dir.empty() ? fs::temp_directory_path(error) : temp_dir;
    if (error) return;
    remove_matching(folder, std::string(product_name) + "-");
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings) : m_settings(std::move(settings)) {}

Result<> UpdaterBuilder::set_endpoints(std::vector<std::string> endpoints) {
    for (const auto& endpoint : endpoints) {
        if (!is_web_address(endpoint)) {
            return fail("the update endpoint " + endpoint + " is not an http or https address");
        }
    }
    m_settings.endpoints = std::move(endpoints);
    return {};
}

void UpdaterBuilder::set_version_test(VersionTest test) {
    m_test = std::move(test);
}

Result<Updater> UpdaterBuilder::build() const {
    if (m_settings.endpoints.empty()) return fail("the updater has no endpoint");
    for (const auto& endpoint : m_settings.endpoints) {
        if (!is_web_address(endpoint)) {
            return fail("the update endpoint " + endpoint + " is not an http or https address");
        }
    }
    return Updater(m_settings, m_test);
}

}  // namespace bc::fw
