#pragma once
// The prerequisite check: what the service needs on this computer and whether
// each need is met, as the rows of the setup page.
//
// Threads: everything here is pure and may run on any thread (check_needs
// reads the environment and looks at files).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/platform.h"

namespace bc::setup {

using Json = nlohmann::json;

struct NeedGroup {
    std::string_view label;
    std::vector<std::string_view> ids;
};

// The rows a report is folded into, chosen by the report's "system".
extern const std::vector<NeedGroup> UNIX_NEED_GROUPS;
extern const std::vector<NeedGroup> WINDOWS_NEED_GROUPS;

// One row of the setup page.
struct SetupNeed {
    std::string name;
    bool found = false;
    std::string how;                     // empty for a found row
    std::optional<std::string> install;  // the install id of a missing Git row

    bool operator==(const SetupNeed&) const = default;
};

struct SetupCheck {
    bool supported = true;
    std::string system;
    std::vector<SetupNeed> needs;

    bool operator==(const SetupCheck&) const = default;
};

// True when the service may start: supported, and every row found.
bool all_found(const SetupCheck& check);

// {"found", "how", "install", "name"}; "install" is left out when absent.
Json setup_need_to_json(const SetupNeed& need);
// {"needs", "supported", "system"}.
Json setup_check_to_json(const SetupCheck& check);

// Folds the service program's own report (none when it gave none) into rows;
// without a report, looks for git itself (PATH and the home variable of
// `profile`). Never fails.
SetupCheck check_needs(const std::optional<Json>& report,
                       const PlatformProfile& profile = kThisPlatform);

// The check without a report: one row for the platform's git.
SetupCheck check_without_report(const std::optional<std::string>& path_list,
                                const std::optional<std::filesystem::path>& home,
                                const PlatformProfile& profile = kThisPlatform);

// The rows of a report of any shape: members of the wrong type count as the
// rules for each member say, never as an error.
SetupCheck check_from_report(const Json& report, const PlatformProfile& profile = kThisPlatform);

}  // namespace bc::setup
