#pragma once
// What the updater's tests share: a minisign key pair made at test time with the minisign
// program, a loopback HTTP server, temporary folders, archives written with libarchive, and
// snapshots of folder trees.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/local_tools.h"
#include "fakes/minisign_tool.h"
#include "fakes/test_archive.h"
#include "support/loopback_http.h"

namespace bc::test {

namespace fs = std::filesystem;

// A release key of the minisign program whose signatures must come out: a failed signing
// fails the test.
class SigningKey : public MinisignKey {
  public:
    using MinisignKey::MinisignKey;
    std::string sign(std::string_view bytes, Kind kind = Kind::Prehashed) const {
        std::string signature = MinisignKey::sign(bytes, kind);
        EXPECT_FALSE(signature.empty()) << "the minisign program could not sign";
        return signature;
    }
};

// Every entry below a folder: its type, permission bits and content or link target. A folder
// swapped while it is walked gives a mixed picture with entries marked "gone", never an
// exception, so a test waiting for a tree simply looks again.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const fs::path& top) {
    Snapshot tree;
    std::error_code error;
    for (fs::recursive_directory_iterator walk(top, error), end; !error && walk != end;
         walk.increment(error)) {
        const std::string name = walk->path().lexically_relative(top).string();
        struct stat info {};
        if (::lstat(walk->path().c_str(), &info) != 0) {
            tree[name] = "gone";
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
        if (S_ISLNK(info.st_mode)) {
            std::error_code link_error;
            const fs::path target = fs::read_symlink(walk->path(), link_error);
            tree[name] = link_error ? "gone" : "link -> " + target.string();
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
