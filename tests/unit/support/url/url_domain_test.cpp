// Domain to ASCII through the parser, in the web-platform-tests form: the input is put in
// "https://<input>/x" and the host read back (nullptr: the address is refused).
#include <gtest/gtest.h>

#include <string>

#include "support/url.h"

namespace {

struct DomainCase {
    const char* input;
    const char* output;  // nullptr: failure
};

// A 49-digit label repeated to get past the DNS limits.
#define DIGITS50 "01234567890123456789012345678901234567890123456789"
#define LONG_NAME                                   \
    DIGITS50 "." DIGITS50 "." DIGITS50 "." DIGITS50 \
             ".0123456789012345678901234567890123456789012345678"
#define LABEL63 "x01234567890123456789012345678901234567890123456789012345678901"

const DomainCase k_cases[] = {
    // Hyphens in the 3rd and 4th place, leading and trailing: allowed (CheckHyphens off).
    {"aa--", "aa--"},
    {"a\u2020--", "xn--a---kp0a"},
    {"ab--c", "ab--c"},
    {"-x", "-x"},
    {"-\u2020", "xn----xhn"},
    {"-x.xn--zca", "-x.xn--zca"},
    {"-x.\u00DF", "-x.xn--zca"},
    {"x-.xn--zca", "x-.xn--zca"},
    {"x-.\u00DF", "x-.xn--zca"},
    {"ab--c.xn--zca", "ab--c.xn--zca"},
    {"ab--c.\u00DF", "ab--c.xn--zca"},
    // Empty labels stay.
    {"x..xn--zca", "x..xn--zca"},
    {"x..\u00DF", "x..xn--zca"},
    {"\u00DF..", "xn--zca.."},
    // Punycode: refused when not valid, or when the label is not pure ASCII.
    {"xn--a.\u00DF", nullptr},
    {"xn--tešla", nullptr},
    {"xn--zca.xn--zca", "xn--zca.xn--zca"},
    {"xn--zca.\u00DF", "xn--zca.xn--zca"},
    {"xn--zn7c.\u00E9", nullptr},  // U+FFFD written in Punycode
    // An ASCII domain is only lower-cased, invalid "xn--" labels and all.
    {"xn--a", "xn--a"},
    {"XN--A.xn--zca", "xn--a.xn--zca"},
    {"xn--1ug.example", "xn--1ug.example"},
    {"xn--zn7c.com", "xn--zn7c.com"},
    {"xn--", "xn--"},
    // CheckJoiners.
    {"\u200D.example", nullptr},
    {"xn--1ug.\u00E9", nullptr},
    {"\u0915\u094D\u200D\u0937", "xn--11b2ezcw70k"},  // ZWJ after a virama
    // CheckBidi.
    {"\u064Aa", nullptr},
    {"\u064A.", "xn--mhb."},
    {"1.\u064A", "1.xn--mhb"},
    {"\u064A.1", nullptr},  // ends in a number: read as IPv4, which it is not
    {"xn--mhb.1", nullptr},
    {"a\u064A.\u00E9", nullptr},
    {"0\u00E0.\u05D0", nullptr},
    {"\u05D0\u05D1.\u00E9", "xn--4dbc.xn--9ca"},
    {"\u05D0.a1", "xn--4db.a1"},
    {"\u05D01\u0661", nullptr},  // European and Arabic digits in one label
    // Nontransitional processing keeps the deviation characters.
    {"\u00DF", "xn--zca"},
    {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "xn--10cl1a0b660p"},
    {"\u0646\u0627\u0645\u0647\u200C\u0627\u06CC", "xn--mgba3gch31f060k"},
    // U+FFFD and what decodes to it.
    {"\uFFFD.com", nullptr},
    {"%ef%bf%bd.com", nullptr},
    {"%ff.com", nullptr},
    // No DNS length limits (VerifyDnsLength off).
    {LABEL63 "x", LABEL63 "x"},
    {LABEL63 "\u2020", "xn--" LABEL63 "-6963b"},
    {LABEL63 "x.\u00DF", LABEL63 "x.xn--zca"},
    {LONG_NAME ".x", LONG_NAME ".x"},
    {LONG_NAME ".\u00DF", LONG_NAME ".xn--zca"},
    // Ignored and mapped code points.
    {"a\u00ADb", "ab"},
    {"a\u00AD\u00E9", "xn--a-bga"},
    {"\u00AD", nullptr},  // nothing left
    {"EXAMPLE.\u00C9", "example.xn--9ca"},
    {"\uFF21\uFF22\uFF23", "abc"},
    {"a\u3002b", "a.b"},
    // UseSTD3ASCIIRules off, but the URL rules' forbidden domain code points still refuse.
    {"\u2260", "xn--1ch"},
    {"\u226E", "xn--gdh"},
    {"\u226F", "xn--hdh"},
    {"\u2603", "xn--n3h"},
    {"a_b.\u00E9", "a_b.xn--9ca"},
    {"a%3Cb.\u00E9", nullptr},
    {"\uFF05\uFF14\uFF11.com", nullptr},  // full-width "%41" maps to "%41"
};

TEST(UrlDomainToAsciiTest, HostOfEachCase) {
    for (const auto& c : k_cases) {
        const std::string input = std::string("https://") + c.input + "/x";
        const auto url = bc::url::parse(input);
        if (!c.output) {
            EXPECT_FALSE(url) << "\"" << c.input << "\" gave host " << url->hostname();
            continue;
        }
        if (!url) {
            ADD_FAILURE() << "\"" << c.input << "\" was refused; expected " << c.output;
            continue;
        }
        EXPECT_EQ(url->hostname(), c.output) << "input \"" << c.input << "\"";
        EXPECT_EQ(url->pathname(), "/x") << "input \"" << c.input << "\"";
    }
}

TEST(UrlDomainToAsciiTest, OpaqueHostsAreNotMapped) {
    const auto url = bc::url::parse("sc://\u00DF.ExAmple/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->hostname(), "%C3%9F.ExAmple");
}

}  // namespace
