#pragma once
// Updates: the update subsystem's shared run-time record, registered once as
// managed state of the application and alive for the whole run. Each of its
// parts has its own lock; no operation holds two of them at once, and
// none holds one across set_status, a window operation or input and output.
//
// Threads: any (event loop, update schedule, check, download and going-back
// tasks).
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/updater.h"
#include "update/locked.h"
#include "update/status.h"

namespace bc::update {

// The application updater's description of one release: what downloading
// and installing it needs. The update subsystem reads only its version text.
using Release = fw::UpdaterRelease;

// channel and checkAsked of update.json as the update schedule last saw them.
struct Seen {
    std::string channel;
    std::optional<std::uint64_t> check_asked;
    bool operator==(const Seen&) const = default;
};

struct Updates {
    Locked<std::optional<Release>> offer;                       // the release on offer
    Locked<std::optional<std::vector<std::uint8_t>>> download;  // its downloaded installer
    Locked<UpdateStatus> status;                                // replaced only through set_status
    Locked<Seen> seen;
    Locked<std::optional<UpdateStatus>> offer_status;  // the offer's "ready" status
    // Announcements made in this run: "pulled-<version>" and offered versions.
    Locked<std::set<std::string>> announced;
    Locked<bool> going_back;  // a going back is under way
    // Versions whose install was refused before the swap in this run: the schedule does not offer
    // them again, so that the notice saying why stays until the user acts.
    Locked<std::set<std::string>> refused;
    // Counts the tray's channel switches: a download started before one belongs to the other
    // channel's release and is thrown away.
    Locked<std::uint64_t> channel_switches;
    // Told after the release on offer changed (the tray shows it); set by
    // whoever shows the offer, none until then.
    Locked<std::function<void(fw::App&)>> offer_listener;
};

// The registered record; ends the process when it was never registered.
std::shared_ptr<Updates> updates(fw::App& app);

// Tells the offer's listener, if one is set, that the offer changed. The
// caller must hold no lock of the record.
void tell_offer_changed(fw::App& app);

// Replaces the status and does nothing else: the page sees the change at its
// next poll.
void set_status(Updates& record, UpdateStatus value);
void set_status(fw::App& app, UpdateStatus value);

// The body of the command update_state: the current status in its JSON form
// (an ordered value: the member order is part of the answer). Never null.
nlohmann::ordered_json update_state(fw::App& app);

}  // namespace bc::update
