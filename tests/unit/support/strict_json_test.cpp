/*
 * Checks the strict JSON reader: it refuses repeated keys at any depth, anything but JSON
 * whitespace around the value, malformed text and nesting past kMaxJsonDepth, and it keeps large
 * integers exact. parse_strict_ordered keeps members in text order, while parse_strict sorts them.
 * nesting_within and parse_bounded count depth only from brackets outside strings.
 */
#include "support/strict_json.h"

#include <gtest/gtest.h>

namespace bc::json {
namespace {

// A key repeated within one object fails however deep that object is, and the error says "appears
// twice"; the ordered reader refuses the same texts.
TEST(StrictJsonTest, RefusesARepeatedKeyAtAnyLevel) {
    for (const char* text :
         {R"({"a":1,"a":1})", R"({"x":{"b":[],"c":0,"b":[]}})", R"([1,{"k":null,"k":null}])",
          R"({"a":{"a":1},"b":{"a":{"z":1,"z":2}}})"}) {
        const auto parsed = parse_strict(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().find("appears twice"), std::string::npos) << parsed.error();
        EXPECT_FALSE(parse_strict_ordered(text)) << text;
    }
    // The same key in different objects is fine.
    EXPECT_TRUE(parse_strict(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})"));
}

TEST(StrictJsonTest, AllowsOnlyJsonWhitespaceAroundTheValue) {
    // Space, tab, CR and LF may surround the value; form feed, vertical tab, a byte order mark,
    // comments and trailing content may not.
    EXPECT_EQ(parse_strict(" \t\r\n[1]\n\r\t ").value(), nlohmann::json::array({1}));
    for (const char* text : {"[1] x", "[1][2]", "[1]\f", "\v[1]", "\xEF\xBB\xBF[1]", "", " ",
                             "[1] // comment", "/* c */ [1]"}) {
        EXPECT_FALSE(parse_strict(text)) << text;
    }
    // nlohmann/json alone would stop reading at a NUL byte.
    EXPECT_FALSE(parse_strict(std::string_view("[1]\0", 4)));
    EXPECT_FALSE(parse_strict(std::string_view("[1]\0garbage", 11)));
}

TEST(StrictJsonTest, KeepsIntegersExact) {
    // Index by index: UINT64_MAX, INT64_MIN, 2^53 + 1, negative zero, 2^64 and 1.0. get_unsigned
    // accepts only the exact unsigned integers: the first, the third and negative zero as 0.
    const auto parsed = parse_strict(
        R"([18446744073709551615, -9223372036854775808, 9007199254740993, -0, 18446744073709551616, 1.0])");
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& values = *parsed;
    std::uint64_t out = 0;
    EXPECT_TRUE(get_unsigned(values[0], out));
    EXPECT_EQ(out, 18446744073709551615ull);
    EXPECT_EQ(values[1].get<std::int64_t>(), INT64_MIN);
    EXPECT_FALSE(get_unsigned(values[1], out));
    EXPECT_TRUE(get_unsigned(values[2], out));
    EXPECT_EQ(out, 9007199254740993ull);  // not representable as a double
    EXPECT_TRUE(get_unsigned(values[3], out));
    EXPECT_EQ(out, 0u);
    // 2^64 is one past the 64-bit range, so the reader stores it as floating point and
    // get_unsigned refuses it.
    EXPECT_FALSE(get_unsigned(values[4], out));  // beyond 64 bits: floating point
    EXPECT_FALSE(get_unsigned(values[5], out));
    EXPECT_FALSE(get_unsigned(nlohmann::json("1"), out));
}

TEST(StrictJsonTest, OrderedKeepsTheTextsMemberOrder) {
    const auto parsed = parse_strict_ordered(R"({"b":1,"a":{"z":1,"y":2}})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), R"({"b":1,"a":{"z":1,"y":2}})");
    // parse_strict gives a plain nlohmann::json, whose objects print keys sorted at every level.
    EXPECT_EQ(parse_strict(R"({"b":1,"a":{"z":1,"y":2}})")->dump(), R"({"a":{"y":2,"z":1},"b":1})");
}

TEST(StrictJsonTest, RefusesNestingBeyondTheLimit) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_strict(nested(kMaxJsonDepth)));
    EXPECT_FALSE(parse_strict(nested(kMaxJsonDepth + 1)));
    // A million levels must also be refused, not parsed.
    EXPECT_FALSE(parse_strict(nested(1'000'000)));
}

TEST(StrictJsonTest, TheNestingScanCountsOnlyBracketsOutsideStrings) {
    const auto arrays = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const std::string brackets(1000, '[');
    struct Case {
        std::string text;
        bool within_64;
    };
    // Each object or array is one level: 64 nested arrays fit a limit of 64, but the same arrays
    // inside an object make 65. Brackets inside strings never count, and escapes decide where a
    // string ends.
    const Case cases[] = {
        {arrays(63), true},
        {arrays(64), true},
        {arrays(65), false},
        {"{\"a\":" + arrays(63) + "}", true},
        {"{\"a\":" + arrays(64) + "}", false},
        // Brackets in strings are text, whatever escapes stand before them.
        {"[\"" + brackets + "\"]", true},
        {"{\"" + brackets + "\":\"" + brackets + "\"}", true},
        {"[\"\\\"" + brackets + "\"]", true},               // after an escaped quote
        {"[\"end\\\\\",\"" + brackets + "\"]", true},       // after a string ending in a backslash
        {"[\"\\\\\"" + arrays(64) + "]", false},            // the string ended: these count
        {"[\"]]]]\"" + std::string(64, '[') + "]", false},  // closers in a string free no level
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nesting_within(c.text, 64), c.within_64) << c.text;
    }
    // Without a second argument parse_bounded uses kMaxJsonDepth. The last call passes a limit of
    // 1, which the string of a thousand "[" still meets.
    EXPECT_TRUE(parse_bounded(arrays(kMaxJsonDepth)));
    EXPECT_FALSE(parse_bounded(arrays(kMaxJsonDepth + 1)));
    EXPECT_TRUE(parse_bounded("[\"" + brackets + "\"]", 1));
}

TEST(StrictJsonTest, RefusesMalformedText) {
    // Each is refused: an unclosed object, trailing commas, a missing value, a leading zero, a
    // bare decimal point, a non-UTF-8 byte in a string, a lone surrogate escape, NaN, single
    // quotes and an exponent beyond the range of double.
    for (const char* text : {"{", "[1,]", "{\"a\":}", "01", "1.", "\"\xFF\"", "\"\\ud800\"", "NaN",
                             "{'a':1}", "[1e400]"}) {
        EXPECT_FALSE(parse_strict(text)) << text;
    }
}

}  // namespace
}  // namespace bc::json
