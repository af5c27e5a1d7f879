#pragma once
// Semantic Versioning 2.0.0: reading, printing and precedence.
//
// Reading follows the grammar of semver.org exactly: three numeric parts
// without leading zeros, an optional pre-release ("-" and dot-separated
// identifiers of ASCII letters, digits and "-", numeric ones without leading
// zeros) and optional build metadata ("+" and identifiers of the same
// characters, leading zeros allowed). A numeric part above 2^64-1 does not
// read. Nothing is trimmed and no "v" is accepted.
//
// Precedence ignores build metadata, so two versions that differ only there
// compare equal (operator== too) while to_string() still tells them apart.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, empty for a release
    std::vector<std::string> build;  // build metadata identifiers
};

std::optional<Version> parse(std::string_view text);
std::string to_string(const Version& version);

// Precedence: below zero when a ranks lower than b, zero when equal, above
// zero when higher.
int compare(const Version& a, const Version& b);

inline std::weak_ordering operator<=>(const Version& a, const Version& b) {
    const int order = compare(a, b);
    if (order < 0) return std::weak_ordering::less;
    if (order > 0) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}
inline bool operator==(const Version& a, const Version& b) {
    return compare(a, b) == 0;
}

}  // namespace bc::semver
