#pragma once
// Unpacking an archive held in memory (any format and compression libarchive reads, such as
// .tar.gz and .tar.xz) into a folder, without letting any entry reach outside that folder.
//
// Thread-safe: the process's working folder is neither used nor changed.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "support/result.h"

namespace bc::archive {

// What one unpack may write at most: generous for an application folder, small enough that a
// hostile archive cannot fill the disk or the folder.
struct Limits {
    std::uint64_t max_bytes = std::uint64_t(2) << 30;  // file contents, all entries together
    std::uint64_t max_entries = 100'000;
};

// Why an unpack failed: `text` names the entry and the cause. `system_error` is the system's
// error number when the folder could not take what the archive holds (a full disk, a quota, a
// file system that refuses to write), and 0 when the archive itself is at fault (unreadable,
// unsafe, over the limits).
struct Failure {
    std::string text;
    int system_error = 0;
};

// Unpacks every entry below `folder`, which must exist. Leading "./" parts of entry names are
// dropped; permission bits are kept without set-id and sticky bits, subject to the umask, and
// owners are not restored. Refused with a sentence naming the entry: an absolute name, a ".."
// part, a name reached through a link, a link whose target lies outside the folder, and any
// entry other than a file, a folder or a link. On failure the folder may hold part of the
// archive; the caller removes it. Going past a limit fails as soon as the archive shows it (an
// entry's announced size counts before its data is written). A file is never left shorter than
// the archive's: a write the folder refuses fails the unpack.
tl::expected<void, Failure> unpack(std::span<const std::uint8_t> bytes,
                                   const std::filesystem::path& folder, const Limits& limits = {});

}  // namespace bc::archive
