/*
 * Tests how `deep_link_path` turns a link text into an in-app path, and how `first_deep_link_path`
 * picks one from a list of arguments. Two parameterized tables, `Table` and `Hostile`, share one
 * check: each link must give exactly its expected path, or `std::nullopt` when the text is refused
 * as a link. The cases show a link of the scheme whose path is not accepted (unknown, differently
 * cased, malformed, or an opaque path) falling back to "/queue". A link of another scheme, or no
 * address at all, gives nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/deep_links.h"

namespace bc::shell {
namespace {

// One table row. `name` becomes the test's suffix, so it must be a valid gtest name and unique
// within its table.
struct PathCase {
    const char* name;
    // Kept as `std::string` rather than `const char*`, so rows with embedded NUL or control bytes
    // keep their full length.
    std::string link;
    // `std::nullopt` means the text is refused outright, not sent to the "/queue" fallback.
    std::optional<std::string> path;
};

class DeepLinkPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DeepLinkPath, GivesTheInAppPath) {
    // Streaming the link makes a failure name the input that produced it.
    EXPECT_EQ(deep_link_path(GetParam().link), GetParam().path) << GetParam().link;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeepLinkPath,
    ::testing::Values(
        PathCase{"HostAndPath", "brindlecove://sessions/abc", "/sessions/abc"},
        PathCase{"EmptyHostTrailingSlash", "brindlecove:///projects/x/", "/projects/x"},
        PathCase{"Query", "brindlecove://queue?tab=2", "/queue?tab=2"},
        PathCase{"EmptyQuery", "brindlecove://queue?", "/queue"},
        PathCase{"Nothing", "brindlecove://", "/"},
        PathCase{"UnknownSegment", "brindlecove://settings", "/queue"},
        PathCase{"CaseSensitive", "brindlecove://Sessions/abc", "/queue"},
        PathCase{"DoubleSlashDropsQuery", "brindlecove://sessions//abc?x=1", "/queue"},
        PathCase{"Backslash", "brindlecove://sessions/a\\b", "/queue"},
        PathCase{"OtherScheme", "https://example.org/sessions/abc", std::nullopt},
        PathCase{"NotAnAddress", "not an address", std::nullopt},
        PathCase{"SchemeInCapitals", "BRINDLECOVE://queue", "/queue"},
        PathCase{"FragmentDropped", "brindlecove://p/x#frag", "/p/x"},
        PathCase{"PortAndUserIgnored", "brindlecove://u:pw@me:99/x", "/me/x"},
        PathCase{"OpaquePath", "brindlecove:queue", "/queue"},
        PathCase{"OpaquePathIsNeverAPlace", "brindlecove:-/sessions/abc", "/queue"},
        PathCase{"OpaquePathWithAScheme", "brindlecove:javascript:alert(1)/queue/x?y", "/queue"},
        PathCase{"EmptyOpaquePath", "brindlecove:", "/"},
        PathCase{"TrailingSlashesOnly", "brindlecove:////", "/"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Hostile, DeepLinkPath,
    ::testing::Values(
        // The parser resolves plain and percent-encoded dot segments before we
        // see the path, and they cannot climb above the host: the result stays
        // inside the accepted place.
        PathCase{"DotDotCannotLeaveTheHost", "brindlecove://sessions/../../etc/passwd",
                 "/sessions/etc/passwd"},
        PathCase{"EncodedDotDot", "brindlecove://sessions/%2e%2e/%2E%2E/settings",
                 "/sessions/settings"},
        PathCase{"DotDotInAnEmptyHostPath", "brindlecove:///../settings", "/queue"},
        PathCase{"EncodedDotDotStaysInside", "brindlecove://sessions/x/%2e%2e/y", "/sessions/y"},
        PathCase{"EncodedSlashIsNotASeparator", "brindlecove://sessions/a%2F..%2Fb",
                 "/sessions/a%2F..%2Fb"},
        PathCase{"EncodedBackslashStaysEncoded", "brindlecove://sessions/a%5Cb", "/sessions/a%5Cb"},
        PathCase{"ControlCharactersEncoded", std::string("brindlecove://sessions/a\x01\x7f b"),
                 "/sessions/a%01%7F%20b"},
        PathCase{"TabsAndNewlinesRemoved", std::string("brindlecove://sess\tions/a\nb"),
                 "/sessions/ab"},
        PathCase{"ScriptInQuery", "brindlecove://queue?<script>", "/queue?%3Cscript%3E"},
        PathCase{"NulByte", std::string("brindlecove://queue/\0x", 22), "/queue/%00x"},
        PathCase{"QueryNeedsAnAcceptedPath", "brindlecove://evil?x=1", "/queue"},
        PathCase{"HostOnlyDots", "brindlecove://../queue", "/queue"}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither a 100000-byte segment nor 20000 segments are truncated or refused.
TEST(DeepLinkPathLimits, VeryLongPathsStayWhole) {
    const std::string segment(100000, 'a');
    EXPECT_EQ(deep_link_path("brindlecove://sessions/" + segment), "/sessions/" + segment);
    std::string deep = "brindlecove://projects";
    for (int i = 0; i < 20000; ++i) deep += "/x";
    auto path = deep_link_path(deep);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->size(), deep.size() - std::string("brindlecove://").size() + 1);
}

TEST(FirstDeepLinkPath, SkipsTextsThatAreNotLinks) {
    // The program path and "--flag" are skipped because they are not links. The first link wins,
    // and the later "queue" link is ignored.
    EXPECT_EQ(first_deep_link_path(
                  {"/usr/bin/brindlecove", "--flag", "brindlecove://me", "brindlecove://queue"}),
              "/me");
    EXPECT_EQ(first_deep_link_path({"/usr/bin/brindlecove", "https://x.org"}), std::nullopt);
    // An empty argument list gives nothing rather than a default path.
    EXPECT_EQ(first_deep_link_path({}), std::nullopt);
}

}  // namespace
}  // namespace bc::shell
