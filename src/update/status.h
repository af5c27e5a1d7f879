#pragma once
// UpdateStatus: everything the update window shows, as one value. The page
// polls it and draws whatever state it holds; its JSON form is fixed (member
// order included) because the page compares answers by their text.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bc::update {

namespace status {

// Nothing to show.
struct Idle {
    static constexpr std::string_view kName = "idle";
    bool operator==(const Idle&) const = default;
};

// A check the user asked for found the running version to be the newest.
struct Newest {
    static constexpr std::string_view kName = "newest";
    std::string current;
    bool operator==(const Newest&) const = default;
};

// A check the user asked for found the running version newer than the
// channel's release.
struct Ahead {
    static constexpr std::string_view kName = "ahead";
    std::string current;
    std::string channel;
    std::string channel_version;
    bool operator==(const Ahead&) const = default;
};

// An update is on offer.
struct Ready {
    static constexpr std::string_view kName = "ready";
    std::string version;
    std::string current;
    std::string channel;
    std::string notes;
    std::string title;
    std::vector<std::string> points;
    std::vector<std::string> fixes;
    // Said when the release could not start here before (only a check the user asked for offers
    // it); empty otherwise, and then not in the JSON form.
    std::string before;
    bool operator==(const Ready&) const = default;
};

// The offered release is being downloaded; total is 0 when the server did
// not give a length.
struct Downloading {
    static constexpr std::string_view kName = "downloading";
    std::string version;
    std::uint64_t got = 0;
    std::uint64_t total = 0;
    bool operator==(const Downloading&) const = default;
};

// Downloaded and verified; a restart installs it.
struct Restart {
    static constexpr std::string_view kName = "restart";
    std::string version;
    std::uint32_t sessions = 0;
    bool operator==(const Restart&) const = default;
};

// A check the user asked for, a download or an install failed; version is
// empty when the check itself failed.
struct Failed {
    static constexpr std::string_view kName = "failed";
    std::string version;
    std::string current;
    std::string why;
    bool operator==(const Failed&) const = default;
};

// The running version was pulled and the program goes back by itself.
struct GoingBack {
    static constexpr std::string_view kName = "going-back";
    std::string from;
    std::string to;
    std::string why;
    std::uint32_t sessions = 0;
    bool waiting = false;    // waiting for the user to stop typing
    std::uint64_t secs = 0;  // seconds left before the restart
    bool operator==(const GoingBack&) const = default;
};

// Restarted into the earlier version after going back.
struct WentBack {
    static constexpr std::string_view kName = "went-back";
    std::string from;
    std::string to;
    std::string why;
    bool operator==(const WentBack&) const = default;
};

struct GoBackFailed {
    static constexpr std::string_view kName = "go-back-failed";
    std::string from;
    std::string to;
    std::string why;
    std::string error;
    bool operator==(const GoBackFailed&) const = default;
};

// The running version was pulled and there is nothing earlier to go to.
struct PulledNothing {
    static constexpr std::string_view kName = "pulled-nothing";
    std::string current;
    std::string why;
    bool operator==(const PulledNothing&) const = default;
};

}  // namespace status

// A default-constructed status is "idle".
using UpdateStatus =
    std::variant<status::Idle, status::Newest, status::Ahead, status::Ready, status::Downloading,
                 status::Restart, status::Failed, status::GoingBack, status::WentBack,
                 status::GoBackFailed, status::PulledNothing>;

// The state's name, as in the JSON member "state".
std::string_view state_name(const UpdateStatus& value);

// The JSON form: "state" first, then the state's fields in their order.
nlohmann::ordered_json status_json(const UpdateStatus& value);

}  // namespace bc::update
