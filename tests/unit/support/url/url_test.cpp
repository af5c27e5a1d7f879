// The two address encoders, relative resolution and the parser's handling of bytes that
// are not UTF-8 (the conformance data covers the rest of the parser).
#include "support/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

using bc::url::form_urlencode;
using bc::url::fragment_encode;
using bc::url::parse;

// decodeURIComponent for well-formed input: every "%XX" becomes its byte.
std::string uri_component_decode(std::string_view text) {
    // Each "%" followed by at least two more characters is read as a hex byte. For example,
    // "a%20b" gives 'a', then 0x20 from "20", then 'b'. A "%" with fewer than two characters after
    // it is copied as is. Non-hex digits make std::stoi throw, so only well-formed input may be
    // passed.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Skips the two hex digits; the loop's ++i then moves past the last of them.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// std::string fields keep embedded NUL bytes, which the four-byte cases below depend on.
struct EncodeCase {
    std::string in;
    std::string out;
};

// Letters, digits and "*-._" stay as they are, and a space becomes "+". Every other byte becomes
// upper-case %XX, so "+" and "%" are escaped and each UTF-8 byte is escaped on its own.
TEST(UrlEncodeTest, FormUrlencodeKeepsOnlyAlphanumericsAndFourMarks) {
    const EncodeCase cases[] = {
        {"/queue", "%2Fqueue"},
        {"/", "%2F"},
        {"", ""},
        {"AZaz09*-._", "AZaz09*-._"},
        {"a b", "a+b"},
        {"+", "%2B"},
        {"%", "%25"},
        {"!~'()", "%21%7E%27%28%29"},
        {"&=?#", "%26%3D%3F%23"},
        {"/sessions/abc?tab=2", "%2Fsessions%2Fabc%3Ftab%3D2"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\x00\x1F\x7F\xFF", 4), "%00%1F%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << "input " << c.in;
}

// Checks all 256 single bytes against the rule, which is worked out here on its own rather than
// taken from the encoder.
TEST(UrlEncodeTest, FormUrlencodeByteTable) {
    for (int b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                          (b >= '0' && b <= '9') || b == '*' || b == '-' || b == '.' || b == '_';
        char escaped[4];
        // "%%%02X" writes "%" and two upper-case hex digits, so b = 47 gives "%2F". The buffer of
        // 4 holds those three characters and the NUL.
        std::snprintf(escaped, sizeof escaped, "%%%02X", b);
        // The conditional is read as kept ? in : (space ? "+" : escaped). Space is not in the kept
        // set, so it reaches the "+" branch.
        const std::string expected = kept ? in : b == ' ' ? "+" : escaped;
        EXPECT_EQ(form_urlencode(in), expected) << "byte " << b;
    }
}

// Only control bytes, space, '"', '<', '>', '`', '%' and bytes from 0x7F up are escaped. The
// "a%20b" case shows that an existing escape is escaped again, which lets decoding return the
// exact input.
TEST(UrlEncodeTest, FragmentEncodeExamples) {
    const EncodeCase cases[] = {
        {R"({"sessions":2})", "{%22sessions%22:2}"},
        {"{}", "{}"},
        {"100% done", "100%25%20done"},
        {"a%20b", "a%2520b"},
        {"<a href=`x`>", "%3Ca%20href=%60x%60%3E"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\xF0\x9F\x92\xA9", "%F0%9F%92%A9"},
        {std::string("\x00\x01\x1F\x7F", 4), "%00%01%1F%7F"},
        {"#?/[]:,'&=+;@$!~*()\\|^", "#?/[]:,'&=+;@$!~*()\\|^"},
    };
    for (const auto& c : cases) EXPECT_EQ(fragment_encode(c.in), c.out) << "input " << c.in;
}

TEST(UrlEncodeTest, FragmentEncodeByteTable) {
    for (int b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        // b < 0x20 covers the control bytes, and b >= 0x7F covers DEL and every non-ASCII byte.
        const bool escaped = b < 0x20 || b >= 0x7F || b == ' ' || b == '"' || b == '<' ||
                             b == '>' || b == '`' || b == '%';
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        EXPECT_EQ(fragment_encode(in), escaped ? hex : in) << "byte " << b;
    }
}

TEST(UrlEncodeTest, FragmentSurvivesTheParserAndDecodesBackExactly) {
    // Page data as it travels: encoded into a local page's address, re-serialised by the
    // address parser, then URI-component decoded by the page.
    const std::string texts[] = {
        R"({"sessions":2})",
        R"({"log":"50% done, then %20 and %%"})",
        R"({"why":"caf\u00e9 \u2603 <b>\"quoted\"</b> `tick`"})",
        "{\"why\":\"caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x92\xA9\"}",
        "tab\there\nnewline",
    };
    // Each text must come through encode, parse and decode unchanged. This holds only if the
    // parser adds no escapes of its own to the fragment.
    for (const auto& text : texts) {
        const std::string encoded = fragment_encode(text);
        const auto url = parse("app://pages.invalid/quit.html#" + encoded);
        ASSERT_TRUE(url) << text;
        // Byte-for-byte equality shows the parser kept the encoder's output untouched.
        EXPECT_EQ(url->hash(), "#" + encoded) << text;
        // substr(1) drops the leading '#' before decoding.
        EXPECT_EQ(uri_component_decode(url->hash().substr(1)), text);
    }
}

struct ResolveCase {
    const char* input;
    const char* base;
    const char* href;  // nullptr: failure
};

// Traced case: "./x/../../y" against /a/b/c starts in /a/b/, goes to /a/b/x/, the first ".."
// returns to /a/b/, the second to /a/, and the result is /a/y. An empty input keeps the base's
// query but drops its fragment. A base with an opaque path, such as mailto, accepts only a
// fragment. A base that does not parse, including an empty one, makes every input fail.
TEST(UrlResolveTest, RelativeReferencesAgainstABase) {
    const ResolveCase cases[] = {
        {"../baz", "http://example.org/foo/bar", "http://example.org/baz"},
        {"./x/../../y", "http://example.org/a/b/c", "http://example.org/a/y"},
        {"//other.example:8080/x", "https://example.org/foo", "https://other.example:8080/x"},
        {"/abs?q=1", "http://u:p@example.org:81/foo/bar#f", "http://u:p@example.org:81/abs?q=1"},
        {"?q", "http://example.org/foo/bar?old#frag", "http://example.org/foo/bar?q"},
        {"#new", "http://example.org/foo/bar?old#frag", "http://example.org/foo/bar?old#new"},
        {"", "http://example.org/foo/bar?old#frag", "http://example.org/foo/bar?old"},
        {"quit.html", "app://pages.invalid/", "app://pages.invalid/quit.html"},
        {"setup.html", "app://pages.invalid/update.html#x", "app://pages.invalid/setup.html"},
        {"https://else.example/", "app://pages.invalid/", "https://else.example/"},
        {"#top", "mailto:someone@example.org", "mailto:someone@example.org#top"},
        {"page", "mailto:someone@example.org", nullptr},
        {"page", "not an address", nullptr},
        {"page", "", nullptr},
    };
    for (const auto& c : cases) {
        // The string_view cast picks the overload that parses the base text, so "" is passed as a
        // base text that fails to parse, not as "no base".
        const auto url = parse(c.input, std::string_view(c.base));
        if (!c.href) {
            EXPECT_FALSE(url) << c.input << " against " << c.base;
            continue;
        }
        ASSERT_TRUE(url) << c.input << " against " << c.base;
        EXPECT_EQ(url->href(), c.href) << c.input << " against " << c.base;
    }
}

TEST(UrlResolveTest, ParsedBaseObjectGivesTheSameResultAsItsText) {
    const auto base = parse("http://example.org/a/b/c?q#f");
    ASSERT_TRUE(base);
    // &*base passes the parsed value itself, using the overload that takes an already parsed base.
    const auto url = parse("../d", &*base);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "http://example.org/a/d");
    EXPECT_EQ(url->href(), parse("../d", std::string_view("http://example.org/a/b/c?q#f"))->href());
}

TEST(UrlParseTest, ServiceAddressesAndTheirOrigins) {
    // form_urlencode turns "a b/c+d" into "a+b%2Fc%2Bd"; the parser leaves those query bytes
    // exactly as they are.
    const auto entry =
        parse("http://127.0.0.1:4817/api/desktop/enter?token=" + form_urlencode("a b/c+d") +
              "&to=" + form_urlencode("/queue"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->href(),
              "http://127.0.0.1:4817/api/desktop/enter?token=a+b%2Fc%2Bd&to=%2Fqueue");
    EXPECT_EQ(entry->origin(), "http://127.0.0.1:4817");
    EXPECT_EQ(entry->port_or_default(), 4817);

    // A port equal to the scheme's default is dropped, so the origin loses it too.
    const auto on_80 = parse("http://127.0.0.1:80/x");
    ASSERT_TRUE(on_80);
    EXPECT_EQ(on_80->origin(), "http://127.0.0.1");
    EXPECT_FALSE(on_80->port.has_value());
    // port_or_default falls back to the scheme's default when the port was dropped.
    EXPECT_EQ(on_80->port_or_default(), 80);

    EXPECT_EQ(parse("app://pages.invalid/index.html")->origin(), "null");
    EXPECT_EQ(parse("about:blank")->origin(), "null");
    EXPECT_EQ(parse("file:///tmp/x")->origin(), "null");
    // An unknown scheme with no port gives nullopt here, while default_port reports -1 for it.
    EXPECT_EQ(parse("brindlecove://sessions/abc")->port_or_default(), std::nullopt);
}

// Matching is exact and case-sensitive, so "HTTP" gets -1 like file and unknown schemes.
TEST(UrlParseTest, DefaultPorts) {
    EXPECT_EQ(bc::url::default_port("http"), 80);
    EXPECT_EQ(bc::url::default_port("ws"), 80);
    EXPECT_EQ(bc::url::default_port("https"), 443);
    EXPECT_EQ(bc::url::default_port("wss"), 443);
    EXPECT_EQ(bc::url::default_port("ftp"), 21);
    EXPECT_EQ(bc::url::default_port("file"), -1);
    EXPECT_EQ(bc::url::default_port("HTTP"), -1);
    EXPECT_EQ(bc::url::default_port("brindlecove"), -1);
}

// The scheme is lower-cased. The host of this non-special scheme keeps its case, and a backslash
// stays in the path. Userinfo and port are left out of hostname().
TEST(UrlParseTest, DeepLinkShapesKeepHostPathAndQuery) {
    struct Case {
        const char* input;
        const char* host;
        const char* pathname;
        const char* search;
    };
    const Case cases[] = {
        {"brindlecove://sessions/abc", "sessions", "/abc", ""},
        {"brindlecove:///projects/x/", "", "/projects/x/", ""},
        {"BrindleCove://queue?tab=2#frag", "queue", "", "?tab=2"},
        {"brindlecove://sessions/a\\b", "sessions", "/a\\b", ""},
        {"brindlecove://u:p@Sessions:99/abc", "Sessions", "/abc", ""},
    };
    for (const auto& c : cases) {
        const auto url = parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->scheme, "brindlecove") << c.input;
        EXPECT_EQ(url->hostname(), c.host) << c.input;
        EXPECT_EQ(url->pathname(), c.pathname) << c.input;
        EXPECT_EQ(url->search(), c.search) << c.input;
    }
    // A space inside the host makes the parse fail.
    EXPECT_FALSE(parse("brindlecove://a b/"));
    EXPECT_FALSE(parse("not an address"));
}

// Each ill-formed UTF-8 sequence turns into one or more U+FFFD, serialised as %EF%BF%BD. In the
// cases below, a cut-off sequence followed by "x" gives one replacement, while the two- and
// three-byte cases give one replacement per byte.
TEST(UrlParseTest, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
    const struct {
        std::string input;
        const char* href;
    } cases[] = {
        {"http://example.org/\xFF", "http://example.org/%EF%BF%BD"},
        {"http://example.org/\xE2\x98x", "http://example.org/%EF%BF%BDx"},
        {"http://example.org/\xF0\x80", "http://example.org/%EF%BF%BD%EF%BF%BD"},
        {"http://example.org/\xED\xA0\x80", "http://example.org/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {"http://example.org/?\xC0\xAF#\x80", "http://example.org/?%EF%BF%BD%EF%BF%BD#%EF%BF%BD"},
        {"sc://h\xFE/", "sc://h%EF%BF%BD/"},
    };
    for (const auto& c : cases) {
        const auto url = parse(c.input);
        ASSERT_TRUE(url) << c.href;
        EXPECT_EQ(url->href(), c.href);
    }
    EXPECT_FALSE(parse("http://h\xFE/"));
    EXPECT_FALSE(parse("http://h%FE/"));
}

}  // namespace
