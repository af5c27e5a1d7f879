#pragma once
// Replacing a file so that readers, and a process killed half-way, see either
// the old content or the new one, never a mix.
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace bc {

// Writes the bytes to a new temporary file in the same folder (with the
// permissions of the file it replaces, or the usual ones for a new file),
// flushes it to disk, renames it over `path` and flushes the folder. A link at
// `path` is written through: the file it leads to is replaced and the link
// stays; a link that leads nowhere is an error. On failure the old file is
// untouched, the temporary file is removed and the text says what failed.
// Safe on any thread; two writers of one path end with one writer's bytes
// complete.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace bc
