#pragma once
// Replacing a file so that readers, and a process killed half-way, see either
// the old content or the new one, never a mix.
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace bc {

// Writes the bytes to a new temporary file in the same folder (with the
// permissions of the file it replaces, or the usual ones for a new file),
// flushes it to disk, renames it over `path` and flushes the folder. Only a
// regular file is replaced. A link at `path` to a regular file is written
// through: that file is replaced and the link stays. Anything else at `path`
// or at the end of its link (a FIFO, a device, a folder, a socket) and a link
// that leads nowhere are left as they are, and the write fails. On failure
// the old file is untouched, the temporary file is removed and the text says
// what failed; a folder that refuses new files is named in the text rather
// than the file. Safe on any thread; two writers of one path end with one
// writer's bytes complete.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// write_file_atomic for the files the program keeps (settings, window places,
// the update record): a failure is also said on standard error as one line,
// "not saved: {why}.". The line is not said again while the saves that
// follow fail for the same reason, so a folder that refuses every save is
// named once, however often the program saves.
Result<> save_file(const std::filesystem::path& path, std::string_view bytes);

// The telling of save_file, for a save that failed before it wrote: gives
// `saved` back.
Result<> tell_save_outcome(Result<> saved);

}  // namespace bc
