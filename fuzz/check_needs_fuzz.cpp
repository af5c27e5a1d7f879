// Arbitrary service reports through the check's report reader and both JSON
// writers. Any report must give rows, never a crash or an exception; the
// rows must keep the shape the setup page relies on.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "setup/needs_check.h"

namespace {

void check_shape(const bc::setup::SetupCheck& check, const bc::setup::PlatformProfile& profile) {
    if (check.system != profile.system) __builtin_trap();
    // At least one row per group of the smaller table.
    if (check.needs.empty()) __builtin_trap();
    for (const bc::setup::SetupNeed& need : check.needs) {
        if (need.install) {
            if (need.found) __builtin_trap();
            bool git_row = (need.name == "git" && *need.install == "git") ||
                           (need.name == "Git for Windows" && *need.install == "git-for-windows");
            if (!git_row) __builtin_trap();
        }
    }
    nlohmann::json json = bc::setup::setup_check_to_json(check);
    if (json.size() != 3 || json["needs"].size() != check.needs.size()) __builtin_trap();
    // The page address carries the compact text; it must always be writable.
    (void)json.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json report = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (report.is_discarded()) return 0;
    check_shape(bc::setup::check_from_report(report, bc::setup::kLinuxProfile),
                bc::setup::kLinuxProfile);
    check_shape(bc::setup::check_from_report(report, bc::setup::kWindowsProfile),
                bc::setup::kWindowsProfile);
    return 0;
}
