#pragma once
// What the updater's tests share: a minisign key pair made at test time with the minisign
// program, a loopback HTTP server, archives written with libarchive, and snapshots of folder
// trees.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/base64.h"

namespace bc::test {

namespace fs = std::filesystem;

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Runs a program without a shell, its output thrown away; gives its exit status (-1 if it did
// not exit normally).
inline int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const fs::path& path, std::string_view data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

// A fresh folder under the system's temporary folder, removed with its content at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::random_device random;
        m_path = fs::temp_directory_path() /
                 ("updater-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(m_path);
    }
    ~ScratchDir() {
        std::error_code ignored;
        // A test may have taken the write permission away.
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

// A release key pair of the minisign program; signatures come back in the form release
// documents carry them (Base64 of the signature file).
class SigningKey {
  public:
    explicit SigningKey(const fs::path& dir) : m_dir(dir) {
        m_ok = run({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s",
                    (dir / "key.sec").string()}) == 0;
        if (m_ok) m_pubkey = base64::encode(read_all(dir / "key.pub"));
    }
    bool ok() const { return m_ok; }
    const std::string& pubkey() const { return m_pubkey; }

    enum class Kind { Prehashed, Legacy };
    std::string sign(std::string_view bytes, Kind kind = Kind::Prehashed) {
        const fs::path message = m_dir / ("message-" + std::to_string(m_count++));
        write_all(message, bytes);
        std::vector<std::string> args = {
            "minisign", "-S", "-s", (m_dir / "key.sec").string(), "-m", message.string()};
        if (kind == Kind::Legacy) args.push_back("-l");
        EXPECT_EQ(run(args), 0);
        return base64::encode(read_all(message.string() + ".minisig"));
    }

  private:
    fs::path m_dir;
    bool m_ok = false;
    std::string m_pubkey;
    int m_count = 0;
};

// An httplib server on a free loopback port, listening on its own thread.
class LoopbackServer {
  public:
    httplib::Server& server() { return m_server; }
    void start() {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_port, 0);
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~LoopbackServer() {
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string address(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

  private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// One entry of a test archive.
struct Entry {
    enum class Type { File, Folder, Symlink, Hardlink };
    std::string name;
    Type type = Type::File;
    std::string content;  // a file's bytes, or a link's target
    unsigned mode = 0644;
};

inline Entry file(std::string name, std::string content, unsigned mode = 0644) {
    return {std::move(name), Entry::Type::File, std::move(content), mode};
}
inline Entry folder(std::string name) {
    return {std::move(name), Entry::Type::Folder, "", 0755};
}
inline Entry symlink(std::string name, std::string target) {
    return {std::move(name), Entry::Type::Symlink, std::move(target), 0777};
}
inline Entry hardlink(std::string name, std::string target) {
    return {std::move(name), Entry::Type::Hardlink, std::move(target), 0644};
}

enum class Compression { Gzip, Xz };

// A tar archive of the entries, compressed, written with libarchive (which, unlike the tar
// program, writes names with ".." or a leading "/" as they are).
inline std::vector<std::uint8_t> make_archive(const std::vector<Entry>& entries,
                                              Compression compression = Compression::Gzip) {
    std::vector<std::uint8_t> bytes;
    struct archive* out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    if (compression == Compression::Gzip) {
        archive_write_add_filter_gzip(out);
    } else {
        archive_write_add_filter_xz(out);
    }
    archive_write_open(
        out, &bytes, nullptr,
        [](struct archive*, void* user, const void* data, size_t size) -> la_ssize_t {
            auto& sink = *static_cast<std::vector<std::uint8_t>*>(user);
            const auto* begin = static_cast<const std::uint8_t*>(data);
            sink.insert(sink.end(), begin, begin + size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& entry : entries) {
        struct archive_entry* item = archive_entry_new();
        archive_entry_set_pathname(item, entry.name.c_str());
        archive_entry_set_perm(item, entry.mode);
        switch (entry.type) {
            case Entry::Type::File:
                archive_entry_set_filetype(item, AE_IFREG);
                archive_entry_set_size(item, static_cast<la_int64_t>(entry.content.size()));
                break;
            case Entry::Type::Folder:
                archive_entry_set_filetype(item, AE_IFDIR);
                break;
            case Entry::Type::Symlink:
                archive_entry_set_filetype(item, AE_IFLNK);
                archive_entry_set_symlink(item, entry.content.c_str());
                break;
            case Entry::Type::Hardlink:
                archive_entry_set_filetype(item, AE_IFREG);
                archive_entry_set_hardlink(item, entry.content.c_str());
                break;
        }
        EXPECT_EQ(archive_write_header(out, item), ARCHIVE_OK) << archive_error_string(out);
        if (entry.type == Entry::Type::File && !entry.content.empty()) {
            archive_write_data(out, entry.content.data(), entry.content.size());
        }
        archive_entry_free(item);
    }
    archive_write_close(out);
    archive_write_free(out);
    return bytes;
}

// Every entry below a folder: its type, permission bits and content or link target.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const fs::path& top) {
    Snapshot tree;
    std::error_code error;
    for (fs::recursive_directory_iterator walk(top, error), end; !error && walk != end;
         walk.increment(error)) {
        struct stat info {};
        ::lstat(walk->path().c_str(), &info);
        const std::string name = fs::relative(walk->path(), top).string();
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
        if (S_ISLNK(info.st_mode)) {
            tree[name] = "link -> " + fs::read_symlink(walk->path()).string();
        } else if (S_ISDIR(info.st_mode)) {
            tree[name] = std::string("folder ") + mode;
        } else {
            tree[name] = std::string("file ") + mode + " " + read_all(walk->path());
        }
    }
    return tree;
}

// Writes entries (files, folders and symlinks) below a folder, as an installed application.
inline void materialize(const fs::path& top, const std::vector<Entry>& entries) {
    for (const auto& entry : entries) {
        const fs::path path = top / entry.name;
        fs::create_directories(path.parent_path());
        if (entry.type == Entry::Type::Folder) {
            fs::create_directories(path);
        } else if (entry.type == Entry::Type::Symlink) {
            fs::create_symlink(entry.content, path);
        } else {
            write_all(path, entry.content);
            fs::permissions(path, static_cast<fs::perms>(entry.mode));
        }
    }
}

}  // namespace bc::test
