#include "update/record.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "framework/app.h"
#include "shell/state.h"
#include "support/atomic_file.h"
#include "support/small_file.h"
#include "support/strict_json.h"

namespace bc::update {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

bool read_text(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

// The three members of a nested record, from an object (other keys ignored)
// or from an array of exactly three values in key order.
bool members_of(const Json& value, const char* const (&keys)[3], const Json* (&out)[3]) {
    if (value.is_array()) {
        if (value.size() != 3) return false;
        for (int i = 0; i < 3; ++i) out[i] = &value[static_cast<std::size_t>(i)];
        return true;
    }
    if (!value.is_object()) return false;
    for (int i = 0; i < 3; ++i) {
        const auto found = value.find(keys[i]);
        if (found == value.end()) return false;
        out[i] = &*found;
    }
    return true;
}

bool read_last_check(const Json& value, LastCheck& out) {
    static const char* const kKeys[3] = {"at", "ok", "line"};
    const Json* members[3];
    if (!members_of(value, kKeys, members)) return false;
    if (!json::get_unsigned(*members[0], out.at)) return false;
    if (!members[1]->is_boolean()) return false;
    out.ok = members[1]->get<bool>();
    return read_text(*members[2], out.line);
}

bool read_go_back(const Json& value, GoBack& out) {
    static const char* const kKeys[3] = {"from", "to", "why"};
    const Json* members[3];
    if (!members_of(value, kKeys, members)) return false;
    return read_text(*members[0], out.from) && read_text(*members[1], out.to) &&
           read_text(*members[2], out.why);
}

// Moves one member of the file into the record; false when its value is not
// what the key requires.
bool read_member(const std::string& key, Json& value, UpdateFile& record) {
    if (key == "channel") return read_text(value, record.channel);
    if (key == "sequence") {
        if (!value.is_object()) return false;
        for (const auto& [channel, number] : value.items()) {
            std::uint64_t sequence = 0;
            if (!json::get_unsigned(number, sequence)) return false;
            record.sequence[channel] = sequence;
        }
        return true;
    }
    if (key == "lastCheck") {
        if (value.is_null()) return true;
        LastCheck last_check;
        if (!read_last_check(value, last_check)) return false;
        record.last_check = std::move(last_check);
        return true;
    }
    if (key == "checkAsked") {
        if (value.is_null()) return true;
        std::uint64_t check_asked = 0;
        if (!json::get_unsigned(value, check_asked)) return false;
        record.check_asked = check_asked;
        return true;
    }
    if (key == "wentBack") {
        if (value.is_null()) return true;
        GoBack went_back;
        if (!read_go_back(value, went_back)) return false;
        record.went_back = std::move(went_back);
        return true;
    }
    record.other[key] = std::move(value);
    return true;
}

std::mutex& update_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The values this program reads; a key repeated at or inside them leaves their meaning open.
bool known_key(const std::string& key) {
    return key == "channel" || key == "sequence" || key == "lastCheck" || key == "checkAsked" ||
           key == "wentBack";
}

}  // namespace

std::optional<UpdateFile> parse_update_record(std::string_view text) {
    // A key given twice makes the file unreadable only where this program reads it: at the top
    // level for a known key, or anywhere inside a known key's value. Other programs' keys keep
    // whatever they hold (the last of repeated members).
    std::set<std::string> repeated;
    auto parsed = json::parse_strict_noting_repeats(text, repeated);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    for (const auto& key : repeated) {
        if (known_key(key)) return std::nullopt;
    }
    UpdateFile record;
    for (auto member = parsed->begin(); member != parsed->end(); ++member) {
        if (!read_member(member.key(), member.value(), record)) return std::nullopt;
    }
    // Channel rule: anything but exactly "beta" follows the stable channel.
    if (record.channel != "beta") record.channel = "stable";
    return record;
}

std::string format_update_record(const UpdateFile& record) {
    OrderedJson out = OrderedJson::object();
    out["channel"] = record.channel;
    OrderedJson sequence = OrderedJson::object();
    for (const auto& [channel, number] : record.sequence) sequence[channel] = number;
    out["sequence"] = std::move(sequence);
    if (record.last_check) {
        OrderedJson last_check = OrderedJson::object();
        last_check["at"] = record.last_check->at;
        last_check["ok"] = record.last_check->ok;
        last_check["line"] = record.last_check->line;
        out["lastCheck"] = std::move(last_check);
    }
    if (record.check_asked) out["checkAsked"] = *record.check_asked;
    if (record.went_back) {
        OrderedJson went_back = OrderedJson::object();
        went_back["from"] = record.went_back->from;
        went_back["to"] = record.went_back->to;
        went_back["why"] = record.went_back->why;
        out["wentBack"] = std::move(went_back);
    }
    // The other keys come from a sorted map and their objects from
    // nlohmann::json, so every level is in ascending byte order already.
    for (const auto& [key, value] : record.other) out[key] = OrderedJson(value);
    // Texts that are not UTF-8 (never produced by the reader) are written
    // with replacement characters rather than failing the save.
    return out.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

UpdateFile load_update_file(const std::filesystem::path& data_dir) {
    // Anything but a small regular file (a FIFO, a device, a huge file) is
    // the default record; the read never waits.
    const auto text = read_small_file(data_dir / kUpdateFileName, kMaxUpdateFileBytes);
    if (!text || !*text) return UpdateFile{};
    return parse_update_record(**text).value_or(UpdateFile{});
}

Result<> save_update_file(const std::filesystem::path& data_dir, const UpdateFile& record) {
    // A damaged record loses the user's channel and the lists' sequence numbers, and someone may
    // want them back: its bytes are kept beside it before it is written over.
    return save_file_keeping_unreadable(
        data_dir / kUpdateFileName, format_update_record(record), kMaxUpdateFileBytes,
        [](std::string_view text) { return parse_update_record(text).has_value(); },
        "update record");
}

Result<> change_update_file(const std::filesystem::path& data_dir,
                            const std::function<void(UpdateFile&)>& change) {
    // Design choice: one lock for the whole process around each
    // read-change-write, so that concurrent writers never undo each other.
    std::lock_guard lock(update_file_mutex());
    UpdateFile record = load_update_file(data_dir);
    change(record);
    return save_update_file(data_dir, record);
}

std::uint64_t check_time_ms(const fw::Clock& clock) {
    const std::int64_t now = clock.system_ms();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

void record_last_check(const std::filesystem::path& data_dir, const fw::Clock& clock, bool ok,
                       const std::string& line) {
    (void)change_update_file(data_dir, [&](UpdateFile& record) {
        record.last_check = LastCheck{check_time_ms(clock), ok, line};
    });
}

void record_last_check(fw::App& app, bool ok, const std::string& line) {
    const std::filesystem::path data_dir = shell::app_state(app)->data_dir;
    record_last_check(data_dir, app.clock(), ok, line);
}

}  // namespace bc::update
