#include "framework/update_transaction.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <type_traits>

#include "support/atomic_file.h"
#include "support/fd.h"
#include "support/small_file.h"
#include "support/strict_json.h"
#include "support/utf8.h"

namespace bc::fw {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kLargestRecord = 256 * 1024;
constexpr std::chrono::milliseconds kLockLook{25};

void tell(const std::string& line) {
    std::fprintf(stderr, "update install: %s\n", line.c_str());
    std::fflush(stderr);
}

const char* last_name(LastStart last) {
    switch (last) {
        case LastStart::None:
            return "none";
        case LastStart::Running:
            return "running";
        case LastStart::Stopped:
            return "stopped";
        case LastStart::Failed:
            return "failed";
    }
    return "none";
}

std::optional<LastStart> last_of(const std::string& name) {
    for (LastStart last :
         {LastStart::None, LastStart::Running, LastStart::Stopped, LastStart::Failed})
        if (name == last_name(last)) return last;
    return std::nullopt;
}

// The folder of the record of the installed folder `installed` (links resolved).
fs::path record_folder_of(const fs::path& installed) {
    return installed.parent_path() / ("." + installed.filename().string() + ".update");
}

// The names of the record's files in its folder.
fs::path record_file(const fs::path& folder) {
    return folder / kInstallRecordFile;
}

bool read_names(const json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    for (const auto& name : value) {
        if (!name.is_string()) return false;
        out.push_back(name.get<std::string>());
    }
    return true;
}

std::optional<PendingInstall> pending_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    PendingInstall pending;
    try {
        pending.version = value.at("version").get<std::string>();
        pending.installed = value.at("installed").get<std::string>();
        pending.kept = value.at("kept").get<std::string>();
        pending.folder = value.at("folder").get<std::string>();
        const auto last = last_of(value.at("last").get<std::string>());
        if (!last) return std::nullopt;
        pending.last = *last;
        pending.start.pid = value.at("pid").get<pid_t>();
        pending.start.since = value.at("since").get<unsigned long long>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (pending.installed.empty() || pending.kept.empty()) return std::nullopt;
    return pending;
}

// The record an earlier version kept in the data folder: its pending install counted its starts
// ("starts", "stopped") instead of keeping the last one's state.
std::optional<InstallRecord> read_data_folder_record(std::string_view text) {
    auto parsed = bc::json::parse_bounded(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    InstallRecord record;
    if (auto pending = parsed->find("pending"); pending != parsed->end() && pending->is_object()) {
        PendingInstall install;
        try {
            install.version = pending->at("version").get<std::string>();
            install.installed = pending->at("installed").get<std::string>();
            install.kept = pending->at("kept").get<std::string>();
            install.folder = pending->at("folder").get<std::string>();
            const unsigned starts = pending->at("starts").get<unsigned>();
            const bool stopped = pending->at("stopped").get<bool>();
            // A counted start that was not stopped ran in a process that is gone by now.
            install.last = starts == 0 ? LastStart::None
                           : stopped   ? LastStart::Stopped
                                       : LastStart::Running;
        } catch (const json::exception&) {
            return std::nullopt;
        }
        record.pending = install;
    }
    if (auto failed = parsed->find("failed"); failed != parsed->end() && failed->is_object()) {
        for (const auto& [version, why] : failed->items())
            if (why.is_string()) record.failed[version] = why.get<std::string>();
    }
    return record;
}

// Whether the pending install is the folder installed now: the swap took place and nothing has
// undone it. The one test of it.
bool in_place(const PendingInstall& pending) {
    return !pending.folder.empty() && folder_identity(pending.installed) == pending.folder;
}

// Whether the staging folder `folder` is being filled by an install under way (which holds a
// lock on it for as long as it runs).
bool being_filled(const fs::path& folder) {
    const proc::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The lock file beside the record, held for one read-change-write; released when the descriptor
// closes, also when its holder dies. It is waited for at most `wait`.
class RecordLock {
  public:
    RecordLock(const fs::path& folder, std::chrono::milliseconds wait, bool make_folder) {
        if (make_folder) ::mkdir(folder.c_str(), 0700);
        m_fd = ::open((folder / kInstallLockFile).c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        struct stat info {};
        if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            release(EINVAL);
            return;
        }
        const auto deadline = SteadyClock::now() + wait;
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || SteadyClock::now() >= deadline) {
                release(errno == EINTR ? EWOULDBLOCK : errno);
                return;
            }
            std::this_thread::sleep_for(kLockLook);
        }
    }
    ~RecordLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    bool held() const { return m_fd >= 0; }
    bool busy() const { return m_error == EWOULDBLOCK; }
    int error() const { return m_error; }

  private:
    void release(int error) {
        ::close(m_fd);
        m_fd = -1;
        m_error = error;
    }
    int m_fd = -1;
    int m_error = 0;
};

// The record read under its lock, and whether the file there was whole.
struct Loaded {
    InstallRecord record;
    bool damaged = false;
};

// Whether the pending install is one of the folder `installed`: the folder a record beside it
// names, and a kept folder beside it. A record about another folder (one that was renamed) moves
// nothing.
bool about(const PendingInstall& pending, const fs::path& installed) {
    return pending.installed == installed && pending.kept.parent_path() == installed.parent_path();
}

Loaded load(const fs::path& folder, const fs::path& installed) {
    auto text = read_small_file(record_file(folder), kLargestRecord);
    if (!text) {
        tell(text.error());
        return {{}, true};
    }
    if (!*text) return {};
    auto record = read_install_record(**text);
    if (!record) return {{}, true};
    if (record->pending && !about(*record->pending, installed)) {
        tell(record_file(folder).string() + " is about " + record->pending->installed.string() +
             ", not " + installed.string() + ", so its install is forgotten");
        record->pending.reset();
    }
    return {std::move(*record), false};
}

Result<> save(const fs::path& folder, const InstallRecord& record) {
    return save_file_keeping_unreadable(
        record_file(folder), install_record_text(record), kLargestRecord,
        [](std::string_view text) { return read_install_record(text).has_value(); },
        "update install");
}

// Swaps the previous folder back, recording the failure first, and removes the new folder.
// True when the previous folder is in place again.
bool put_back(const fs::path& folder, InstallRecord& record) {
    const PendingInstall install = *record.pending;
    record.pending->last = LastStart::Failed;
    record.failed[install.version] = std::string(kDidNotStartReason);
    record.notice = install.version;
    // The failure is on disk before any folder moves: whatever dies from here on, the next start
    // knows the version could not start and says so.
    (void)save(folder, record);
    if (::renameat2(AT_FDCWD, install.kept.c_str(), AT_FDCWD, install.installed.c_str(),
                    RENAME_EXCHANGE) != 0) {
        const int error = errno;
        tell(install.kept.string() + " could not be put back: " + proc::os_error_text(error));
        // Nothing to go back to: the new version stays, as the only one there is.
        if (error == ENOENT) record.pending.reset();
        return false;
    }
    if (const proc::Fd parent(
            ::open(install.installed.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        parent.get() >= 0)
        ::fsync(parent.get());
    ::unlink((install.installed / kStartedSignal).c_str());
    tell("Brindlecove " + install.version + " did not start; the earlier version is back");
    std::error_code ignored;
    fs::remove_all(install.kept, ignored);  // the new folder, under the staging name now
    record.pending.reset();
    return true;
}

// The record of an install that the running version follows: it has proven itself, and what
// was kept for it goes. Only a pending install in place says so.
void settle_proven(InstallRecord& record) {
    if (!record.pending) return;
    const PendingInstall& pending = *record.pending;
    std::error_code ignored;
    if (in_place(pending) || folder_identity(pending.kept) == pending.folder)
        fs::remove_all(pending.kept, ignored);
    record.failed.erase(pending.version);
    record.pending.reset();
}

// Removes the staging folders of an install that is no longer under way.
void remove_staging(const fs::path& parent, InstallRecord& record) {
    if (record.staging.empty() || being_filled(parent / record.staging.front())) return;
    for (const auto& name : record.staging) {
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            continue;
        if (record.pending && record.pending->kept == parent / name) continue;
        std::error_code ignored;
        fs::remove_all(parent / name, ignored);
    }
    record.staging.clear();
}

// Runs `change` on the record in `folder` under its lock and saves the record when it changed, or
// when the file there was damaged (its bytes are then kept beside). Without the lock after
// `wait`, it says why in one line and gives `otherwise`.
template <typename Change, typename Outcome = std::invoke_result_t<Change, InstallRecord&>>
Outcome with_lock(const fs::path& installed, std::chrono::milliseconds wait, std::string_view why,
                  Change change, std::type_identity_t<Outcome> otherwise) {
    const fs::path folder = record_folder_of(installed);
    RecordLock lock(folder, wait, true);
    if (!lock.held()) {
        if (lock.busy())
            tell("the update record in " + folder.string() + " is held by another process, so " +
                 std::string(why));
        else
            tell("the update record in " + folder.string() + " is out of reach (" +
                 proc::os_error_text(lock.error()) + "), so " + std::string(why));
        return otherwise;
    }
    Loaded loaded = load(folder, installed);
    const InstallRecord before = loaded.record;
    Outcome outcome = change(loaded.record);
    // Only a damaged file has bytes to keep beside; over a whole one the record is saved at once,
    // without reading the file again.
    if (loaded.damaged)
        (void)save(folder, loaded.record);
    else if (!(loaded.record == before))
        (void)save_file(record_file(folder), install_record_text(loaded.record));
    return outcome;
}

}  // namespace

namespace {

// The start time of the process whose /proc/{pid}/stat is `path`; none when it is gone or has
// ended (a zombie that was not reaped yet).
std::optional<unsigned long long> start_time(const std::string& path) {
    std::ifstream stat(path);
    if (!stat) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The fields after the command's name (which may hold anything) are separated by spaces:
    // the state is the 3rd field, the start time the 22nd.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    if (text[close + 2] == 'Z' || text[close + 2] == 'X') return std::nullopt;
    std::size_t at = close + 2;
    for (int field = 3; field < 22; ++field) {
        at = text.find(' ', at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    return std::strtoull(text.c_str() + at, nullptr, 10);
}

}  // namespace

ProcessId own_process() {
    return process_id(::getpid());
}

ProcessId process_id(pid_t pid) {
    return {pid, start_time("/proc/" + std::to_string(pid) + "/stat").value_or(0)};
}

bool process_alive(const ProcessId& process) {
    if (process.pid <= 0) return false;
    const auto since = start_time("/proc/" + std::to_string(process.pid) + "/stat");
    return since && *since == process.since;
}

std::string install_record_text(const InstallRecord& record) {
    json document = json::object();
    if (record.pending) {
        const PendingInstall& pending = *record.pending;
        document["pending"] = {
            {"version", pending.version},      {"installed", pending.installed.string()},
            {"kept", pending.kept.string()},   {"folder", pending.folder},
            {"last", last_name(pending.last)}, {"pid", pending.start.pid},
            {"since", pending.start.since}};
    }
    document["staging"] = record.staging;
    document["failed"] = json::object();
    for (const auto& [version, why] : record.failed) document["failed"][version] = why;
    if (record.notice) document["notice"] = *record.notice;
    document["unclaimed"] = record.unclaimed;
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<InstallRecord> read_install_record(std::string_view text) {
    auto parsed = bc::json::parse_bounded(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    InstallRecord record;
    for (const auto& [key, value] : parsed->items()) {
        if (key == "pending") {
            if (value.is_null()) continue;
            record.pending = pending_of(value);
            if (!record.pending) return std::nullopt;
        } else if (key == "staging") {
            if (!read_names(value, record.staging)) return std::nullopt;
        } else if (key == "unclaimed") {
            if (!read_names(value, record.unclaimed)) return std::nullopt;
        } else if (key == "failed") {
            if (!value.is_object()) return std::nullopt;
            for (const auto& [version, why] : value.items()) {
                if (!why.is_string()) return std::nullopt;
                record.failed[version] = why.get<std::string>();
            }
        } else if (key == "notice") {
            if (!value.is_string()) return std::nullopt;
            record.notice = value.get<std::string>();
        }
    }
    return record;
}

std::string folder_identity(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

StartProof::Verdict StartProof::page(Page page) {
    std::lock_guard lock(m_mutex);
    if (page == Page::Stopped) {
        if (!m_page) m_failed = true;
    } else {
        m_page = true;
    }
    return decide();
}

StartProof::Verdict StartProof::lived(SteadyClock::duration time) {
    std::lock_guard lock(m_mutex);
    if (time >= kProvingTime) m_minute = true;
    return decide();
}

StartProof::Verdict StartProof::decide() {
    if (m_given) return Verdict::Wait;
    if (m_failed) {
        m_given = true;
        return Verdict::Failed;
    }
    if (m_page && m_minute) {
        m_given = true;
        return Verdict::Proven;
    }
    return Verdict::Wait;
}

UpdateTransaction::UpdateTransaction(fs::path installed, std::chrono::milliseconds wait)
    : m_installed(std::move(installed)), m_wait(wait) {
    std::error_code error;
    if (auto real = fs::canonical(m_installed, error); !error) m_installed = std::move(real);
}

fs::path UpdateTransaction::record_folder() const {
    return record_folder_of(m_installed);
}

InstallRecord UpdateTransaction::read() const {
    auto text = read_small_file(record_file(record_folder()), kLargestRecord);
    if (!text || !*text) return {};
    InstallRecord record = read_install_record(**text).value_or(InstallRecord{});
    if (record.pending && !about(*record.pending, m_installed)) record.pending.reset();
    return record;
}

std::optional<std::string> UpdateTransaction::begin_start(const ProcessId& process,
                                                          const fs::path& old_data_dir) {
    const fs::path folder = record_folder();
    // A record an earlier version kept in the data folder, about this folder, is taken over.
    std::optional<InstallRecord> earlier;
    if (!old_data_dir.empty() && !fs::exists(record_file(folder))) {
        if (auto text = read_small_file(old_data_dir / kInstallRecordFile, kLargestRecord);
            text && *text) {
            earlier = read_data_folder_record(**text);
            if (earlier && (!earlier->pending || earlier->pending->installed != m_installed))
                earlier.reset();
        }
    }
    std::error_code missing;
    if (!earlier && !fs::exists(folder, missing)) return std::nullopt;
    return with_lock(
        m_installed, m_wait,
        "this start runs what is installed and leaves the update's outcome to a later start",
        [&](InstallRecord& record) -> std::optional<std::string> {
            remove_interrupted_saves(record_file(folder));
            if (earlier) {
                record.pending = earlier->pending;
                record.failed.insert(earlier->failed.begin(), earlier->failed.end());
                ::unlink((old_data_dir / kInstallRecordFile).c_str());
                tell("the record of the update of " + m_installed.string() + " moved from " +
                     old_data_dir.string() + " to " + folder.string());
            }
            if (!record.pending) return std::nullopt;
            PendingInstall& pending = *record.pending;
            if (!in_place(pending)) {
                // The swap never happened, or was undone (a put-back killed after its swap,
                // whose failure is on record already): what is kept is the new folder.
                std::error_code ignored;
                if (folder_identity(pending.kept) == pending.folder)
                    fs::remove_all(pending.kept, ignored);
                record.pending.reset();
                return std::nullopt;
            }
            switch (pending.last) {
                case LastStart::None:
                case LastStart::Stopped:
                    pending.last = LastStart::Running;
                    pending.start = process;
                    return std::nullopt;
                case LastStart::Running:
                    // The start under way in another process (another data folder) still runs:
                    // it has not failed. This very process starting again has not either.
                    if (pending.start == process || process_alive(pending.start))
                        return std::nullopt;
                    break;
                case LastStart::Failed:
                    break;  // a put-back that was cut short
            }
            // The last start neither proved the version nor was stopped: it failed to come up.
            const std::string version = pending.version;
            if (!put_back(folder, record)) return std::nullopt;
            return version;
        },
        std::nullopt);
}

std::vector<fs::path> updater_entries(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator walk(folder, error), end; !error && walk != end;
         walk.increment(error)) {
        const std::string name = utf8::replace_invalid(walk->path().filename().native());
        if (name.starts_with(prefix) && name.find("-updater-") != std::string::npos)
            entries.push_back(walk->path());
    }
    return entries;
}

void UpdateTransaction::tidy(const std::vector<fs::path>& beside) {
    const fs::path folder = record_folder();
    const fs::path parent = m_installed.parent_path();
    std::error_code missing;
    if (beside.empty() && !fs::exists(folder, missing)) return;
    with_lock(
        m_installed, m_wait, "what updates left beside it stays for now",
        [&](InstallRecord& record) {
            remove_interrupted_saves(record_file(folder));
            remove_staging(parent, record);
            std::vector<std::string> unclaimed;
            for (const auto& path : beside) {
                const std::string name = path.filename().string();
                if (!fs::exists(fs::symlink_status(path, missing))) continue;  // removed above
                if (record.pending && record.pending->kept == path) continue;
                if (std::find(record.staging.begin(), record.staging.end(), name) !=
                    record.staging.end())
                    continue;
                unclaimed.push_back(name);
                if (std::find(record.unclaimed.begin(), record.unclaimed.end(), name) ==
                    record.unclaimed.end())
                    tell(path.string() +
                         " lies beside the installed folder, but no update accounts for it, so "
                         "it is left in place");
            }
            record.unclaimed = std::move(unclaimed);
            return 0;
        },
        0);
}

namespace {

// Whether `process` runs the counted start of the unproven version the record names.
bool counted_start(const InstallRecord& record, const ProcessId& process) {
    return record.pending && in_place(*record.pending) &&
           record.pending->last == LastStart::Running && record.pending->start == process;
}

}  // namespace

bool UpdateTransaction::unproven(const ProcessId& process) const {
    return counted_start(read(), process);
}

void UpdateTransaction::stopped(const ProcessId& process) {
    if (!counted_start(read(), process)) return;
    with_lock(
        m_installed, m_wait, "the stop goes on without being noted",
        [&](InstallRecord& record) {
            if (counted_start(record, process)) record.pending->last = LastStart::Stopped;
            return 0;
        },
        0);
}

bool UpdateTransaction::prove(const ProcessId& process) {
    if (!counted_start(read(), process)) return false;
    return with_lock(
        m_installed, m_wait, "the version is proven at a later start",
        [&](InstallRecord& record) {
            if (!counted_start(record, process)) return false;
            settle_proven(record);
            return true;
        },
        false);
}

std::optional<std::string> UpdateTransaction::fail_start(const ProcessId& process) {
    if (!counted_start(read(), process)) return std::nullopt;
    return with_lock(
        m_installed, m_wait, "the next start goes back",
        [&](InstallRecord& record) -> std::optional<std::string> {
            if (!counted_start(record, process)) return std::nullopt;
            const std::string version = record.pending->version;
            if (!put_back(record_folder(), record)) return std::nullopt;
            return version;
        },
        std::nullopt);
}

std::optional<std::string> UpdateTransaction::notice() const {
    return read().notice;
}

void UpdateTransaction::dismiss_notice() {
    if (!read().notice) return;
    with_lock(
        m_installed, m_wait, "the notice comes back at the next start",
        [](InstallRecord& record) {
            record.notice.reset();
            return 0;
        },
        0);
}

bool UpdateTransaction::failed_here(std::string_view version) const {
    return read().failed.contains(std::string(version));
}

bool UpdateTransaction::start_ended_unreported(std::string_view version) {
    return with_lock(
        m_installed, m_wait, "the next start decides whether the update stays",
        [&](InstallRecord& record) {
            if (!record.pending || record.pending->version != version || !in_place(*record.pending))
                return false;
            const PendingInstall& pending = *record.pending;
            // A stop the user asked for is no failure; a start that still runs has not failed.
            if (pending.last == LastStart::Stopped) return false;
            if (pending.last == LastStart::Running && process_alive(pending.start)) return false;
            return put_back(record_folder(), record);
        },
        false);
}

Result<> UpdateTransaction::can_begin_install() const {
    const fs::path folder = record_folder();
    std::error_code missing;
    if (!fs::exists(folder, missing)) return {};
    RecordLock lock(folder, m_wait, false);
    if (lock.busy())
        return fail("another Brindlecove program is using the update record in " + folder.string());
    return {};
}

Result<> UpdateTransaction::begin_install(const std::vector<std::string>& staging) {
    const fs::path parent = m_installed.parent_path();
    return with_lock(
        m_installed, m_wait, "the install does not begin",
        [&](InstallRecord& record) -> Result<> {
            // The running version installs another: it has proven itself.
            settle_proven(record);
            remove_staging(parent, record);
            if (!record.staging.empty())
                return fail("another install of " + m_installed.string() + " is under way");
            record.staging = staging;
            record.notice.reset();
            if (auto saved = save(record_folder(), record); !saved) return saved;
            return {};
        },
        fail("the update record in " + record_folder().string() + " is in use"));
}

Result<> UpdateTransaction::before_swap(std::string_view version, const fs::path& staged) {
    return with_lock(
        m_installed, m_wait, "the install does not go on",
        [&](InstallRecord& record) -> Result<> {
            record.pending = PendingInstall{std::string(version),    m_installed,     staged,
                                            folder_identity(staged), LastStart::None, {}};
            record.staging.clear();
            if (auto saved = save(record_folder(), record); !saved) return saved;
            return {};
        },
        fail("the update record in " + record_folder().string() + " is in use"));
}

void UpdateTransaction::install_abandoned() {
    with_lock(
        m_installed, m_wait, "the next start clears the install",
        [&](InstallRecord& record) {
            if (record.pending && !in_place(*record.pending)) record.pending.reset();
            record.staging.clear();
            return 0;
        },
        0);
}

}  // namespace bc::fw
