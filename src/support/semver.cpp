/*
 * Reads, prints and orders semantic versions. parse cuts the build metadata off at the first '+',
 * then the pre-release at the first '-' of what is left, and requires exactly three dot-separated
 * numbers in the rest; the helpers check characters, leading zeros and 64-bit overflow. to_string
 * writes the fields back in that order, and compare ranks by the three numbers, then by
 * pre-release identifiers, never looking at build metadata.
 */
#include "support/semver.h"

#include <algorithm>

namespace bc::semver {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric part: "0" or digits without a leading zero, fitting 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text) {
    // Rejects "", "01" and any non-digit, while "0" alone reads.
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits exactly when value is at most (UINT64_MAX - digit) / 10: with
        // value 1844674407370955161, digit 5 gives UINT64_MAX and digit 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // An empty text gives one empty part and "1..2" gives an empty middle part; the callers
        // reject empty parts.
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

std::optional<std::vector<std::string>> read_identifiers(std::string_view text,
                                                         bool numeric_without_leading_zero) {
    std::vector<std::string> identifiers;
    for (std::string_view part : split_dots(text)) {
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
            return std::nullopt;
        }
        // Only pre-release identifiers refuse "01"; "0a" passes as it is not all digits, and build
        // metadata keeps leading zeros.
        if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 &&
            part.front() == '0') {
            return std::nullopt;
        }
        identifiers.emplace_back(part);
    }
    return identifiers;
}

// Numeric identifiers have no leading zeros, so the longer one is larger and
// equal lengths compare digit by digit; no size limit is needed.
int compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Example: "9" against "10" is settled by length, 1 < 2, so -1.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha"; two alphanumeric
    // ones go by byte order.
    if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int compare_numbers(std::uint64_t a, std::uint64_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
    Version version;
    std::string_view core = text;
    // Build is cut first so that a '-' inside it, as in "1.0.0+build-1", is not taken as the start
    // of a pre-release.
    if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        auto build = read_identifiers(core.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        core = core.substr(0, plus);
    }
    if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        auto pre = read_identifiers(core.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre = std::move(*pre);
        core = core.substr(0, dash);
    }
    const auto numbers = split_dots(core);
    if (numbers.size() != 3) return std::nullopt;
    const auto major = read_number(numbers[0]);
    const auto minor = read_number(numbers[1]);
    const auto patch = read_number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string to_string(const Version& version) {
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.patch);
    for (std::size_t i = 0; i < version.pre.size(); ++i) {
        text += (i == 0 ? "-" : ".") + version.pre[i];
    }
    for (std::size_t i = 0; i < version.build.size(); ++i) {
        text += (i == 0 ? "+" : ".") + version.build[i];
    }
    return text;
}

int compare(const Version& a, const Version& b) {
    if (int order = compare_numbers(a.major, b.major)) return order;
    if (int order = compare_numbers(a.minor, b.minor)) return order;
    if (int order = compare_numbers(a.patch, b.patch)) return order;
    // A release ranks above any of its pre-releases.
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() && b.pre.empty()) return 0;
        return a.pre.empty() ? 1 : -1;
    }
    const std::size_t shared = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (int order = compare_identifiers(a.pre[i], b.pre[i])) return order;
    }
    // With all shared identifiers equal, the longer list ranks higher, so 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return compare_numbers(a.pre.size(), b.pre.size());
}

}  // namespace bc::semver
