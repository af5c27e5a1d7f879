#pragma once
// The patterns of the permission grants: window labels and remote origins.
#include <string>
#include <string_view>

#include "support/result.h"

namespace bc::ctx {

// A wildcard pattern: "*" stands for any run of characters (none included),
// every other character for itself, so a label without "*" matches only
// itself. The other glob characters ("?", "[", "]", "{", "}", "\") are
// reserved and do not compile, nor does an empty pattern.
class WildcardPattern {
  public:
    static Result<WildcardPattern> compile(std::string_view pattern);
    bool matches(std::string_view text) const;
    const std::string& text() const { return m_pattern; }

  private:
    explicit WildcardPattern(std::string pattern) : m_pattern(std::move(pattern)) {}
    std::string m_pattern;
};

// The address pattern of a remote grant, "{origin}/*" for every address of
// one origin. A caller is known by its origin alone, so the pattern is
// matched against the caller's origin followed by "/": "http://host:4817/*"
// matches exactly the origin http://host:4817, and a pattern that narrows the
// path ("/admin/*") never matches. Scheme and host compare without case and a
// port that is the scheme's default compares as absent, on both sides.
class OriginPattern {
  public:
    static Result<OriginPattern> compile(std::string_view url_pattern);
    bool matches(std::string_view origin) const;
    const std::string& text() const { return m_text; }

  private:
    OriginPattern(std::string text, WildcardPattern pattern)
        : m_text(std::move(text)), m_pattern(std::move(pattern)) {}
    std::string m_text;
    WildcardPattern m_pattern;
};

// "HTTP://Host:80" -> "http://host"; text that is not scheme://host[:port]
// comes back unchanged.
std::string normalise_origin(std::string_view origin);

}  // namespace bc::ctx
