#pragma once
// The update record: what the update subsystem remembers across runs, kept in
// "update.json" in the data folder. Every reader loads the file afresh and
// every change is saved at once; nothing of it lives in memory in between.
//
// Threads: any. Reading and writing are plain synchronous file operations on
// the calling thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/clock.h"
#include "support/atomic_file.h"
#include "support/result.h"

namespace bc::fw {
class App;
}

namespace bc::update {

inline constexpr std::string_view kUpdateFileName = "update.json";
// A larger update.json is not read: the record is a few hundred bytes.
inline constexpr std::size_t kMaxUpdateFileBytes = std::size_t(1) << 20;
// The copy of a file that could not be read, kept before the file is written over, is named
// with kUnreadableSuffix (support/atomic_file.h).
using bc::kUnreadableSuffix;

// The outcome of the last update check.
struct LastCheck {
    std::uint64_t at = 0;  // milliseconds since 1970-01-01 00:00 UTC
    bool ok = false;       // true when the check reached a verdict
    std::string line;      // the verdict's summary or the failure message
    bool operator==(const LastCheck&) const = default;
};

// The last automatic going back, kept until the user dismisses its notice.
struct GoBack {
    std::string from;  // the pulled version that was running
    std::string to;    // the version gone back to
    std::string why;   // why the release was pulled, as the channel list said
    bool operator==(const GoBack&) const = default;
};

// The record in update.json; fields in the order in which they are written.
struct UpdateFile {
    std::string channel = "stable";  // "stable" or "beta" after reading
    // Per channel, the highest channel-list sequence number accepted so far.
    std::map<std::string, std::uint64_t> sequence;
    std::optional<LastCheck> last_check;
    // Changed by other programs to ask for a check; this program only reads it
    // and writes back what it read.
    std::optional<std::uint64_t> check_asked;
    std::optional<GoBack> went_back;
    // Every other top-level key with its value, so that it survives a save.
    // nlohmann::json keeps object members in ascending byte order of their
    // keys, at every level.
    std::map<std::string, nlohmann::json> other;
    bool operator==(const UpdateFile&) const = default;
};

// Reads the text of update.json. Gives none when the text is unreadable: not
// one JSON object, a known key twice or a key repeated inside a known key's
// value (a key repeated inside another program's value keeps its last
// value), a known key of the wrong type, a negative or
// fractional number where an unsigned integer is expected, a missing member
// of lastCheck or wentBack. The channel rule is applied to what is read.
std::optional<UpdateFile> parse_update_record(std::string_view text);

// The text written to update.json: pretty-printed with two spaces, known keys
// first in their fixed order, then the other keys, and one final line feed.
std::string format_update_record(const UpdateFile& record);

// Never fails: a missing or unreadable file gives the default record, and
// the file is left as it is. Only a regular file of at most
// kMaxUpdateFileBytes is read; anything else in its place (a FIFO, a device,
// a larger file) is unreadable, and opening it never waits.
UpdateFile load_update_file(const std::filesystem::path& data_dir);

// Writes the whole record. The file is replaced atomically (a temporary file
// renamed over it), so a reader never sees half a record and a failed write
// leaves the old file. A file there that could not be read is first copied
// to "update.json.unreadable" beside it (said once on standard error); one
// that cannot be copied is not written over. Only a regular file is written
// (save_file), and a failure is said on standard error as one line. The
// outcome is given for tests; the update subsystem ignores it.
Result<> save_update_file(const std::filesystem::path& data_dir, const UpdateFile& record);

// One read-change-write of update.json: load, let `change` edit the record,
// save. A process-wide lock spans the three steps, so two writers on
// different threads (say the tray's channel switch and an update check) never
// lose each other's change. Every read-change-write in the program goes
// through here; `change` must not call back into this function.
Result<> change_update_file(const std::filesystem::path& data_dir,
                            const std::function<void(UpdateFile&)>& change);

// The time stamp of a check: milliseconds since 1970 truncated, 0 for a clock
// set before 1970.
std::uint64_t check_time_ms(const fw::Clock& clock);

// Sets lastCheck to {now, ok, line}, replacing any earlier one.
void record_last_check(const std::filesystem::path& data_dir, const fw::Clock& clock, bool ok,
                       const std::string& line);
// The same with the data folder of the application's State and its clock.
void record_last_check(fw::App& app, bool ok, const std::string& line);

}  // namespace bc::update
