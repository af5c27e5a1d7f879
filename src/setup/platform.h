#pragma once
// The few facts of the operating system that the prerequisite check depends
// on, gathered in one record. The build picks the profile of the system it is
// built for; the other profile stays available so its branch can be tested.
#include <string_view>

#include "support/search_path.h"

namespace bc::setup {

struct PlatformProfile {
    std::string_view system;          // the `system` of every SetupCheck
    std::string_view git_program;     // what the check without a report looks for
    std::string_view home_variable;   // the variable naming the user's home folder
    std::string_view git_row;         // the row of the check without a report
    std::string_view git_install_id;  // its install id
    proc::PathListStyle path_style;   // how PATH is split
};

inline constexpr PlatformProfile kLinuxProfile{
    "Linux", "git", "HOME", "git", "git", proc::PathListStyle::Unix,
};

inline constexpr PlatformProfile kWindowsProfile{
    "Windows",         "git.exe",         "USERPROFILE",
    "Git for Windows", "git-for-windows", proc::PathListStyle::Windows,
};

#ifdef _WIN32
inline constexpr const PlatformProfile& kThisPlatform = kWindowsProfile;
#else
inline constexpr const PlatformProfile& kThisPlatform = kLinuxProfile;
#endif

}  // namespace bc::setup
