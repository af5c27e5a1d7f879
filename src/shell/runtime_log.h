#pragma once
// The service log: logs/runtime.log in the data folder, one record per line
// (each line the service printed, unchanged, and the supervisor's own lines),
// rotated to runtime.log.1, .2 and .3 once it has reached 5 MiB.
//
// Threads: any thread may append or read at any time. Appends in this process
// are serialised, so two writers never both rotate the same full file, and
// records go out whole, with their line feeds, in single writes on a
// descriptor opened for appending.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bc::shell {

inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;
inline constexpr std::size_t kStoppedPageLogLines = 40;
// How much of the log's end last_log_lines reads at most: more than any log
// this program writes (the limit and the longest record past it).
inline constexpr std::uint64_t kLogTailBytes = kLogRotateBytes + (2u << 20);

std::filesystem::path logs_dir(const std::filesystem::path& data_dir);
std::filesystem::path runtime_log_path(const std::filesystem::path& data_dir);

// Appends one record (the line and a line feed). A line that is not valid
// UTF-8 is written with each bad sequence replaced by U+FFFD, so the file
// stays UTF-8 and the stopped page can read past it. Before the write, a file of
// kLogRotateBytes or more is rotated: ".3" is deleted, ".2" becomes ".3", ".1"
// becomes ".2" and the file becomes ".1", each step on its own. The logs
// folder is never created. Every error is dropped; a log that cannot be
// opened for a reason other than a missing folder (something else than a
// regular file in its place, a folder that may not be written) is named once
// on standard error. Nothing at the log's path is ever waited on.
void append_log_line(const std::filesystem::path& log, std::string_view line);

// Says on standard error why the log's lines are dropped, as a log that
// cannot be opened is named: once, until the log is opened again or another
// reason comes. `why` names what failed.
void tell_log_dropped(const std::string& why);

// The same for lines given as one text, each followed by a line feed (a last
// line without one gets one): the way a stream of service output is logged,
// as LineReader::read_text gives it, through one opening of the file. The
// rotation rule is still applied before each line, and the lines between two
// rotations are written at once. The work on the lines is done before the
// lock is taken: one UTF-8 check over the whole text, and the size check
// before each line by arithmetic.
void append_log_text(const std::filesystem::path& log, std::string_view lines);

// The last `count` lines of the log, oldest first, for the stopped page. A
// line ends at a line feed, and a carriage return before it is dropped; a
// last line without a line feed counts, and so do empty lines. Reading stops
// at the first line that is not valid UTF-8: it and every line after it are
// left out. Of a file larger than kLogTailBytes only that much of its end is
// read, from the first line that starts there. Anything but a regular file
// (a FIFO is never waited on) gives no lines; the rotated files are never
// read.
std::vector<std::string> last_log_lines(const std::filesystem::path& log,
                                        std::size_t count = kStoppedPageLogLines);

}  // namespace bc::shell
