#pragma once
// Release judgement: the running version against a verified channel list.
// Everything here is pure computation and safe on any thread.
#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "support/semver.h"
#include "update/channel_list.h"

namespace bc::update {

// The platform key this build looks for in a list's "platforms".
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

namespace verdict {

// A newer release is available.
struct Newer {
    std::string version;
    bool operator==(const Newer&) const = default;
};
// Nothing to do.
struct Newest {
    bool operator==(const Newest&) const = default;
};
// The running release is newer than the channel's.
struct Ahead {
    std::string version;
    bool operator==(const Ahead&) const = default;
};
// The running release was pulled; go back to the list's release.
struct PulledGoBack {
    std::string to;
    Pulled pulled;
    bool operator==(const PulledGoBack&) const = default;
};
// The running release was pulled and there is nothing to go to.
struct PulledNothing {
    Pulled pulled;
    bool operator==(const PulledNothing&) const = default;
};

}  // namespace verdict

using ReleaseVerdict = std::variant<verdict::Newer, verdict::Newest, verdict::Ahead,
                                    verdict::PulledGoBack, verdict::PulledNothing>;

// Semantic-version precedence after every leading "v" is stripped; when
// either side does not read as a semantic version, the texts as given
// (leading "v" included) in byte order.
std::weak_ordering compare_versions(std::string_view a, std::string_view b);

ReleaseVerdict judge_release(const Manifest& manifest, std::string_view running);

// The one-line summary stored as the last check's line.
std::string check_line(const ReleaseVerdict& verdict, std::string_view running,
                       std::string_view channel);

// True exactly when the verdict is Newer or PulledGoBack and the candidate
// is the version it names (build metadata aside).
bool accepts_release(const Manifest& manifest, std::string_view running,
                     std::string_view candidate);

// The version test handed to the application updater: it owns a copy of the
// list and answers accepts_release for the running and the found version.
using ReleaseComparator =
    std::function<bool(const semver::Version& running, const semver::Version& release)>;
ReleaseComparator release_comparator(Manifest manifest);

}  // namespace bc::update
