#pragma once
// Unpacking an archive held in memory (any format and compression libarchive reads, such as
// .tar.gz and .tar.xz) into a folder, without letting any entry reach outside that folder.
//
// Thread-safe: the process's working folder is neither used nor changed.
#include <cstdint>
#include <filesystem>
#include <span>

#include "support/result.h"

namespace bc::archive {

// Unpacks every entry below `folder`, which must exist. Leading "./" parts of entry names are
// dropped; permission bits are kept without set-id and sticky bits, subject to the umask, and
// owners are not restored. Refused with a sentence naming the entry: an absolute name, a ".."
// part, a name reached through a link, a link whose target lies outside the folder, and any
// entry other than a file, a folder or a link. On failure the folder may hold part of the
// archive; the caller removes it.
Result<> unpack(std::span<const std::uint8_t> bytes, const std::filesystem::path& folder);

}  // namespace bc::archive
