/*
 * Compiles and matches the two kinds of grant pattern. WildcardPattern refuses empty text and
 * reserved glob characters, and matches with a single backtrack point at the latest "*".
 * OriginPattern splits an address pattern at the first "/" after "://", normalises the origin part
 * with normalise_origin and keeps the rest as a wildcard. At match time a caller's origin is
 * normalised the same way and given a trailing "/" so that it lines up with the pattern's path.
 */
#include "context/patterns.h"

#include <cctype>

namespace bc::ctx {

Result<WildcardPattern> WildcardPattern::compile(std::string_view pattern) {
    if (pattern.empty()) return fail("An empty pattern matches nothing and is not allowed.");
    if (pattern.find_first_of("?[]{}\\") != std::string_view::npos)
        return fail("The pattern \"" + std::string(pattern) +
                    "\" uses a reserved character; only \"*\" is a wildcard.");
    return WildcardPattern(std::string(pattern));
}

// "a*c" against "abbc": "a" matches, the "*" records resume 1, "c" fails against each "b" and `ti`
// moves on, then "c" matches, giving true. Against "ab" the text runs out at "c", giving false.
// Stars left over at the end are skipped, so "main*" matches "main".
bool WildcardPattern::matches(std::string_view text) const {
    // Greedy match that backtracks only to the last "*", which is enough for
    // a pattern whose only wildcard is "*".
    const std::string_view p = m_pattern;
    std::size_t pi = 0, ti = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (ti < text.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            resume = ti;
        } else if (pi < p.size() && p[pi] == text[ti]) {
            ++pi;
            ++ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

namespace {

std::string lower(std::string_view text) {
    std::string out;
    for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Other schemes give an empty port, so their ports are never dropped.
std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

}  // namespace

std::string normalise_origin(std::string_view origin) {
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::string(origin);
    const std::string scheme = lower(origin.substr(0, sep));
    std::string_view authority = origin.substr(sep + 3);
    if (authority.find('/') != std::string_view::npos) return std::string(origin);

    // The port follows the last ":" that is not inside an IPv6 "[...]".
    std::string_view host = authority, port;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    std::string out = scheme + "://" + lower(host);
    // Leading zeros are stripped, but "000" keeps one "0".
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
        while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
        if (port != default_port(scheme)) out += ":" + std::string(port);
    } else if (colon != std::string_view::npos && host.size() != authority.size()) {
        out += ":" + std::string(port);  // a wildcard or an empty port stays as written
    }
    return out;
}

Result<OriginPattern> OriginPattern::compile(std::string_view url_pattern) {
    const auto sep = url_pattern.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return fail("The address pattern \"" + std::string(url_pattern) +
                    "\" does not start with a scheme and \"://\".");
    const auto path = url_pattern.find('/', sep + 3);
    if (path == std::string_view::npos || path == sep + 3)
        return fail("The address pattern \"" + std::string(url_pattern) +
                    "\" needs a host and a path, as in \"http://127.0.0.1:4817/*\".");
    std::string normalised = normalise_origin(url_pattern.substr(0, path));
    normalised += url_pattern.substr(path);
    auto pattern = WildcardPattern::compile(normalised);
    if (!pattern) return fail(pattern.error());
    return OriginPattern(std::string(url_pattern), std::move(*pattern));
}

bool OriginPattern::matches(std::string_view origin) const {
    // An origin is scheme://host[:port]; anything with a path is not one and
    // must not be able to line a path up with the pattern's.
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos || origin.find('/', sep + 3) != std::string_view::npos)
        return false;
    return m_pattern.matches(normalise_origin(origin) + "/");
}

}  // namespace bc::ctx
