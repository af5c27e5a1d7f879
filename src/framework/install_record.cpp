#include "framework/install_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "support/atomic_file.h"
#include "support/small_file.h"
#include "support/strict_json.h"

namespace bc::fw {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLockFile = "update-install.lock";
constexpr std::size_t kLargestRecord = 256 * 1024;

void tell(const std::string& line) {
    std::fprintf(stderr, "update install: %s\n", line.c_str());
    std::fflush(stderr);
}

// The lock beside the record, held for one read-change-write; released when the descriptor
// closes, also when the holder dies.
class RecordLock {
  public:
    explicit RecordLock(const fs::path& data_dir)
        : m_fd(::open((data_dir / kLockFile).c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)) {
        if (m_fd < 0) return;
        struct stat info {};
        if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~RecordLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    bool held() const { return m_fd >= 0; }

  private:
    int m_fd;
};

std::optional<PendingInstall> read_pending(const json& value) {
    if (!value.is_object()) return std::nullopt;
    PendingInstall pending;
    try {
        pending.version = value.at("version").get<std::string>();
        pending.installed = value.at("installed").get<std::string>();
        pending.kept = value.at("kept").get<std::string>();
        pending.folder = value.at("folder").get<std::string>();
        pending.starts = value.at("starts").get<unsigned>();
        pending.stopped = value.at("stopped").get<bool>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (pending.version.empty() || pending.installed.empty() || pending.kept.empty())
        return std::nullopt;
    return pending;
}

InstallRecord read_record(const std::string& text) {
    InstallRecord record;
    auto parsed = bc::json::parse_bounded(text);
    if (!parsed || !parsed->is_object()) return record;
    if (auto pending = parsed->find("pending"); pending != parsed->end())
        record.pending = read_pending(*pending);
    if (auto failed = parsed->find("failed"); failed != parsed->end() && failed->is_object()) {
        for (const auto& [version, why] : failed->items())
            if (why.is_string()) record.failed[version] = why.get<std::string>();
    }
    return record;
}

std::string record_text(const InstallRecord& record) {
    json document = json::object();
    if (record.pending) {
        const PendingInstall& pending = *record.pending;
        document["pending"] = {
            {"version", pending.version},    {"installed", pending.installed.string()},
            {"kept", pending.kept.string()}, {"folder", pending.folder},
            {"starts", pending.starts},      {"stopped", pending.stopped}};
    }
    document["failed"] = json::object();
    for (const auto& [version, why] : record.failed) document["failed"][version] = why;
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// A save that fails says so in one line (save_file), like every file the program keeps.
Result<> save(const fs::path& data_dir, const InstallRecord& record) {
    return save_file(data_dir / kInstallRecordFile, record_text(record));
}

// Runs `change` on the record under the lock and saves it when `change` changed it. Every change
// made here is to a pending install: without one (most starts and stops) there is nothing to do,
// no lock is taken and no file is left in the data folder.
template <typename Change>
auto with_record(const fs::path& data_dir, Change change) {
    InstallRecord record = load_install_record(data_dir);
    if (!record.pending) return change(record);
    RecordLock lock(data_dir);
    record = load_install_record(data_dir);
    const InstallRecord before = record;
    auto result = change(record);
    if (!(record == before)) (void)save(data_dir, record);
    return result;
}

// The record's pending install when it is about the folder installed now: the swap took place
// and nothing has undone it.
const PendingInstall* in_place(const InstallRecord& record) {
    if (!record.pending) return nullptr;
    const PendingInstall& pending = *record.pending;
    if (pending.folder.empty() || folder_identity(pending.installed) != pending.folder)
        return nullptr;
    return &pending;
}

// Whether the record's pending install is the folder installed at `installed` now.
bool about(const InstallRecord& record, const fs::path& installed) {
    std::error_code error;
    return in_place(record) && fs::canonical(installed, error) == record.pending->installed;
}

// Swaps the previous folder back and removes the new one; the record forgets the install and
// remembers the version. False when there was nothing to put back.
bool put_back(InstallRecord& record) {
    const PendingInstall* pending = in_place(record);
    if (!pending) return false;
    const PendingInstall install = *pending;
    record.pending.reset();
    if (::renameat2(AT_FDCWD, install.kept.c_str(), AT_FDCWD, install.installed.c_str(),
                    RENAME_EXCHANGE) != 0) {
        // Nothing to go back to: the new version stays, as the only one there is.
        tell(install.kept.string() + " could not be put back: " + std::strerror(errno));
        return false;
    }
    tell("Brindlecove " + install.version + " did not start; the earlier version is back");
    record.failed[install.version] = std::string(kDidNotStartReason);
    std::error_code ignored;
    fs::remove_all(install.kept, ignored);  // the new folder, under the staging name now
    return true;
}

}  // namespace

InstallRecord load_install_record(const fs::path& data_dir) {
    auto text = read_small_file(data_dir / kInstallRecordFile, kLargestRecord);
    if (!text) {
        tell(text.error());
        return {};
    }
    if (!*text) return {};
    return read_record(**text);
}

Result<> change_install_record(const fs::path& data_dir,
                               const std::function<void(InstallRecord&)>& change) {
    RecordLock lock(data_dir);
    if (!lock.held()) return fail("the update record in " + data_dir.string() + " is out of reach");
    InstallRecord record = load_install_record(data_dir);
    change(record);
    return save(data_dir, record);
}

std::string folder_identity(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::optional<std::string> settle_pending_install(const fs::path& data_dir,
                                                  const fs::path& own_folder) {
    return with_record(data_dir, [&](InstallRecord& record) -> std::optional<std::string> {
        if (!record.pending) return std::nullopt;
        PendingInstall& pending = *record.pending;
        std::error_code error;
        if (fs::canonical(own_folder, error) != pending.installed) return std::nullopt;
        if (!in_place(record)) {
            // The swap never happened (or was undone): what is kept is the unpacked release.
            if (folder_identity(pending.kept) == pending.folder) {
                std::error_code ignored;
                fs::remove_all(pending.kept, ignored);
            }
            record.pending.reset();
            return std::nullopt;
        }
        if (pending.starts == 0 || pending.stopped) {
            pending.starts = 1;
            pending.stopped = false;
            return std::nullopt;
        }
        // An earlier start neither proved the version nor was stopped: it failed to come up.
        const std::string version = pending.version;
        if (!put_back(record)) return std::nullopt;
        return version;
    });
}

bool put_back_previous(const fs::path& data_dir, std::string_view version) {
    return with_record(data_dir, [&](InstallRecord& record) {
        const PendingInstall* pending = in_place(record);
        return pending && pending->version == version && put_back(record);
    });
}

void note_install_stopped(const fs::path& data_dir, const fs::path& installed) {
    with_record(data_dir, [&](InstallRecord& record) {
        if (about(record, installed)) record.pending->stopped = true;
        return 0;
    });
}

void prove_install(const fs::path& data_dir, const fs::path& installed) {
    with_record(data_dir, [&](InstallRecord& record) {
        if (!about(record, installed)) return 0;
        std::error_code ignored;
        fs::remove_all(record.pending->kept, ignored);
        record.pending.reset();
        return 0;
    });
}

bool install_unproven(const fs::path& data_dir, const fs::path& installed) {
    return about(load_install_record(data_dir), installed);
}

}  // namespace bc::fw
