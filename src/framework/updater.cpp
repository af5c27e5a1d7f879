#include "framework/updater.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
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
#include "framework/single_instance.h"
#include "framework/stop_signals.h"
#include "framework/update_start.h"
#include "framework/update_transaction.h"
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

// The environment of a self-check: ours, with a data folder and a runtime folder of its own, so
// that the staged launcher claims an instance of its own and starts its program the usual way
// instead of handing over to this one.
std::vector<std::string> self_check_environment(const fs::path& scratch) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (name == "XDG_DATA_HOME" || name == "XDG_RUNTIME_DIR" || name == kInstanceFdsVariable ||
            name == kSelfCheckVariable)
            continue;
        env.emplace_back(text);
    }
    env.push_back(std::string(kSelfCheckVariable) + "=1");
    env.push_back("XDG_DATA_HOME=" + (scratch / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + scratch.string());
    return env;
}

// Starts `argv` in a process group of its own from `folder`, with no signal blocked and the stop
// signals at their defaults; standard input and output are the null device, standard error ours.
Result<pid_t> spawn_checked(std::vector<std::string> argv, std::vector<std::string> env,
                            const fs::path& folder) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (auto& var : env) vars.push_back(var.data());
    vars.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    reset_signals_for_child(attributes, POSIX_SPAWN_SETPGROUP);
    pid_t child = 0;
    const int error =
        ::posix_spawn(&child, args[0], &actions, &attributes, args.data(), vars.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return fail(system_text(argv[0], error));
    return child;
}

// Waits for `child` to end within `limit`; gives its wait status, or none when it did not end.
std::optional<int> wait_within(pid_t child, std::chrono::milliseconds limit) {
    const proc::Fd process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int status = 0;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) return status;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (ended < 0 || left.count() <= 0) return std::nullopt;
        if (process.get() >= 0) {
            pollfd watch{process.get(), POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            ::usleep(10'000);
        }
    }
}

// Runs the staged program's self-check from its own folder, the way users start it (no argument:
// its launcher claims an instance and starts the application program, which finds the check
// asked for in its environment): it must load, build its
// context and end with 0 within `limit`. Whatever it started goes with its process group. Its
// standard error is ours, so its own words reach the log.
Result<> self_check(const fs::path& program, const fs::path& scratch,
                    std::chrono::milliseconds limit) {
    const std::string cause = "the new version's program could not start";
    const std::string path = program.string();
    auto child = spawn_checked({path}, self_check_environment(scratch), program.parent_path());
    if (!child) return failed(cause, path + " (its self-check): " + child.error());
    const auto status = wait_within(*child, limit);
    ::kill(-*child, SIGKILL);
    if (!status) {
        int ignored = 0;
        ::waitpid(*child, &ignored, 0);
        return failed(
            "the new version's program took too long to check itself",
            path + " (its self-check) did not end within " + std::to_string(limit.count()) + " ms");
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        const std::string how = WIFEXITED(*status)
                                    ? "exit code " + std::to_string(WEXITSTATUS(*status))
                                    : "signal " + std::to_string(WTERMSIG(*status));
        return failed(cause, path + " (its self-check) ended with " + how);
    }
    return {};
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

Result<> Updater::record_free() const {
    auto target = installed_folder(m_settings.install_dir);
    if (!target) return {};  // can_install says what is wrong
    return UpdateTransaction(*target, m_settings.record_wait).can_begin_install();
}

namespace {

const auto folder_failure = [](const fs::path& path, int error) {
    return failed(folder_cause(path, error), system_text(path, error));
};

// A name for a new staging folder in `parent`: "{prefix}{version}-updater-{random}".
std::string staging_name(const std::string& prefix, std::string_view version) {
    return prefix + name_safe(version) + "-updater-" + random_suffix();
}

// Makes the new, empty staging folder `name` in `parent`.
Result<> make_staging_folder(int parent_fd, const fs::path& parent, const std::string& name,
                             mode_t mode) {
    if (::mkdirat(parent_fd, name.c_str(), mode) != 0)
        return fail(folder_failure(parent, errno).error());
    return {};
}

// Unpacks the installer into `staged` and checks that it holds a program that starts.
Result<> unpack_and_check(std::span<const std::uint8_t> installer, const fs::path& staged,
                          const UpdaterSettings& settings, const std::string& scratch) {
    if (auto unpacked = archive::unpack(installer, staged, settings.unpack_limits); !unpacked) {
        std::string detail = "the installer could not be unpacked: " + unpacked.error().text;
        if (const int error = unpacked.error().system_error; error != 0) {
            detail += ": " + std::error_code(error, std::system_category()).message();
            return failed(folder_cause(staged.parent_path(), error), detail);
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
    // The check claims an instance in a scratch data folder of its own, beside the staged one and
    // named like it, removed afterwards (or, on the record's word, after a killed install).
    const fs::path parent = staged.parent_path();
    const proc::Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) return folder_failure(parent, errno);
    if (auto made = make_staging_folder(parent_fd.get(), parent, scratch, 0700); !made) return made;
    StagedFolder scratch_cleanup(parent / scratch);
    return self_check(staged / kProgramName, parent / scratch, settings.self_check_limit);
}

// The new folder takes the permissions of the old one, and everything in it is on disk before
// it becomes the installed folder.
Result<> prepare_for_swap(const fs::path& staged, const fs::path& target) {
    proc::Fd staged_fd(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (staged_fd.get() < 0) return folder_failure(staged, errno);
    struct stat old_folder {};
    if (::stat(target.c_str(), &old_folder) != 0) return folder_failure(target, errno);
    if (::fchmod(staged_fd.get(), old_folder.st_mode & 07777) != 0)
        return folder_failure(staged, errno);
    if (::syncfs(staged_fd.get()) != 0) return folder_failure(staged, errno);
    return {};
}

// Starts the watcher of the new program's first start; the old folder stays under its staging
// name for it.
Result<> watch_first_start(const UpdaterSettings& settings, const UpdaterRelease& release,
                           const fs::path& target, const fs::path& kept) {
    const fs::path signal = kept / kStartedSignal;
    GuardRequest request;
    request.pid = ::getpid();
    request.installed = target;
    request.kept = kept;
    // What users start, the launcher of every release: it starts the old program again.
    request.program = target / kProgramName;
    request.version = release.version;
    request.limit = settings.start_limit;
    request.args = own_arguments();
    if (::mkfifo(signal.c_str(), 0600) != 0) return fail(system_text(signal, errno));
    // Both ends are opened here and handed to the watcher (a writer can open without waiting
    // once the reader is open): from now on a report is kept in the FIFO until it reads.
    const proc::Fd reader(::open(signal.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (reader.get() < 0) return fail(system_text(signal, errno));
    const proc::Fd writer(::open(signal.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (writer.get() < 0) return fail(system_text(signal, errno));
    return start_update_guard(settings.start_watcher, request, reader.get(), writer.get());
}

}  // namespace

Result<> Updater::install(const UpdaterRelease& release,
                          std::span<const std::uint8_t> installer) const {
    std::lock_guard lock(install_mutex());
    auto target = installed_folder(m_settings.install_dir);
    if (!target) return failed("the installed folder could not be found", target.error());
    if (auto writable = writable_parent(*target); !writable) {
        return fail("Brindlecove may not change " + writable.error());
    }
    // The transaction decides what may go beside the installed folder; the install only names
    // its folders there before it makes them, so that a killed install's are removed later.
    UpdateTransaction transaction(*target, m_settings.record_wait);
    const fs::path parent = target->parent_path();
    const std::string hidden_prefix = "." + m_settings.product_name + "-";
    const std::string staged_name = staging_name(hidden_prefix, release.version);
    const std::string scratch_name = staging_name(hidden_prefix, release.version);
    if (auto begun = transaction.begin_install({staged_name, scratch_name}); !begun)
        return failed("the update record could not be kept", begun.error());
    const fs::path staged = parent / staged_name;

    proc::Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Whatever ends the install before the swap removes the staged folder, then tells the
    // transaction.
    auto abandon = [&](Result<> outcome) {
        { StagedFolder cleanup(staged); }
        transaction.install_abandoned();
        return outcome;
    };
    if (parent_fd.get() < 0) return abandon(folder_failure(parent, errno));
    if (auto made = make_staging_folder(parent_fd.get(), parent, staged_name, 0755); !made)
        return abandon(made);
    // Held while the install fills the folder: no start takes it for a killed install's.
    const proc::Fd filling(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (filling.get() >= 0) ::flock(filling.get(), LOCK_EX | LOCK_NB);
    if (auto checked = unpack_and_check(installer, staged, m_settings, scratch_name); !checked)
        return abandon(checked);
    if (auto ready = prepare_for_swap(staged, *target); !ready) return abandon(ready);

    // The record comes first: whatever dies after the swap, the next start finds it.
    if (auto noted = transaction.before_swap(release.version, staged); !noted)
        return abandon(failed("the update record could not be kept", noted.error()));
    if (::renameat2(parent_fd.get(), staged_name.c_str(), parent_fd.get(),
                    target->filename().c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        return abandon(folder_failure(*target, error));
    }
    ::fsync(parent_fd.get());
    // The staged name now holds the old application folder, kept until the transaction says the
    // new version proved itself. A watcher only hears the first start sooner: without one, the
    // launcher's next start decides.
    if (!m_settings.start_watcher.empty()) {
        if (auto watching = watch_first_start(m_settings, release, *target, staged); !watching)
            std::fprintf(stderr,
                         "update install: the start of the new version is not watched (%s); its "
                         "next start decides whether it stays\n",
                         watching.error().c_str());
    }
    return {};
}

void remove_updater_leftovers(const fs::path& temp_dir, std::string_view product_name) {
    std::error_code error;
    const fs::path folder = temp_dir.empty() ? fs::temp_directory_path(error) : temp_dir;
    if (error) return;
    for (const auto& path : updater_entries(folder, std::string(product_name) + "-")) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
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
