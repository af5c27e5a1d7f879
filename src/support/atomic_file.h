#pragma once
// Replacing a file so that readers, and a process killed half-way, see either
// the old content or the new one, never a mix.
#include <cstddef>
#include <filesystem>
#include <functional>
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

// Added to a kept file's name for the copy of its bytes that could not be read.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

// save_file for a kept file that is read whole (at most `limit` bytes) and may have been damaged:
// before a file there that `readable` refuses is written over, its bytes are copied to
// "{path}.unreadable" beside it, replacing what an earlier one left there, and one line says so
// ("{who}: {path} could not be read, so its bytes are kept in {copy}."). Nothing is kept, and
// nothing said, for a file that reads, a missing or empty one, or one that is not a regular file
// (the save leaves that alone anyway). When the bytes cannot be kept the file is not written over
// either, and the save fails with one line.
Result<> save_file_keeping_unreadable(const std::filesystem::path& path, std::string_view bytes,
                                      std::size_t limit,
                                      const std::function<bool(std::string_view)>& readable,
                                      std::string_view who);

// Removes what saves of `path` that were killed half-way left in its folder (".{name}.tmp-*").
// Only for a caller that knows no save of the file runs meanwhile (it holds the file's lock).
void remove_interrupted_saves(const std::filesystem::path& path);

// The same for every file saved in `folder`: removes each ".{name}.tmp-*" there. Only for the
// owner of the folder, at a time when nothing saves in it (an instance's start-up).
void remove_interrupted_saves_in(const std::filesystem::path& folder);

}  // namespace bc
