/*
 * Builds the JSON object the update page reads from an UpdateStatus. status_json writes "state"
 * first, taken from the held alternative's kName, then visits the variant and calls the add_fields
 * overload for that alternative, which appends its members in a fixed order. Because ordered_json
 * keeps insertion order, the same status always gives the same text.
 */
#include "update/status.h"

namespace bc::update {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Adds the fields of each state, in the order the page expects.
void add_fields(OrderedJson&, const status::Idle&) {}
void add_fields(OrderedJson& out, const status::Newest& s) {
    out["current"] = s.current;
}
void add_fields(OrderedJson& out, const status::Ahead& s) {
    out["current"] = s.current;
    out["channel"] = s.channel;
    out["channel_version"] = s.channel_version;
}
void add_fields(OrderedJson& out, const status::Ready& s) {
    out["version"] = s.version;
    out["current"] = s.current;
    out["channel"] = s.channel;
    out["notes"] = s.notes;
    out["title"] = s.title;
    out["points"] = s.points;
    out["fixes"] = s.fixes;
    // "before" is left out when empty, so an ordinary offer's JSON has no such member at all.
    if (!s.before.empty()) out["before"] = s.before;
}
void add_fields(OrderedJson& out, const status::Downloading& s) {
    out["version"] = s.version;
    out["got"] = s.got;
    out["total"] = s.total;
}
void add_fields(OrderedJson& out, const status::Restart& s) {
    out["version"] = s.version;
    out["sessions"] = s.sessions;
}
void add_fields(OrderedJson& out, const status::Failed& s) {
    out["version"] = s.version;
    out["current"] = s.current;
    out["why"] = s.why;
}
void add_fields(OrderedJson& out, const status::GoingBack& s) {
    out["from"] = s.from;
    out["to"] = s.to;
    out["why"] = s.why;
    out["sessions"] = s.sessions;
    out["waiting"] = s.waiting;
    out["secs"] = s.secs;
}
void add_fields(OrderedJson& out, const status::WentBack& s) {
    out["from"] = s.from;
    out["to"] = s.to;
    out["why"] = s.why;
}
void add_fields(OrderedJson& out, const status::GoBackFailed& s) {
    out["from"] = s.from;
    out["to"] = s.to;
    out["why"] = s.why;
    out["error"] = s.error;
}
void add_fields(OrderedJson& out, const status::PulledNothing& s) {
    out["current"] = s.current;
    out["why"] = s.why;
}

}  // namespace

std::string_view state_name(const UpdateStatus& value) {
    // Every alternative must declare kName, and status_json also needs an add_fields overload for
    // it; a new state lacking either does not compile.
    return std::visit([](const auto& s) { return std::decay_t<decltype(s)>::kName; }, value);
}

nlohmann::ordered_json status_json(const UpdateStatus& value) {
    OrderedJson out = OrderedJson::object();
    // Written before the visit so it comes first; Newest{"1.2.0"} gives
    // {"state":"newest","current":"1.2.0"}.
    out["state"] = state_name(value);
    std::visit([&](const auto& s) { add_fields(out, s); }, value);
    return out;
}

}  // namespace bc::update
