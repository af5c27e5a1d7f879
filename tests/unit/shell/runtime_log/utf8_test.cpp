#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8Test, AcceptsWellFormedTextAndRefusesEverythingElse) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ASCII text that is longer than eight bytes", true},
        {"\xC2\x80 \xDF\xBF", true},                  // two-byte ends
        {"\xE0\xA0\x80 \xEF\xBF\xBF", true},          // three-byte ends
        {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true},  // four-byte ends, U+10FFFF last
        {"\xED\x9F\xBF", true},                       // just below the surrogates
        {std::string("nul\0inside", 10), true},
        {"\x80", false},              // a follower alone
        {"\xC0\x80", false},          // overlong
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x9F\xBF", false},      // overlong
        {"\xF0\x8F\xBF\xBF", false},  // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"abc\xC3", false},           // cut at the end
        {"abc\xE2\x82", false},       // cut at the end
        {"\xE2\x28\xA1", false},      // a bad follower
        {"12345678\xC3\x28", false},  // after the eight-byte fast path
        {"1234567\xC3\xA9"
         "89",
         true},  // a sequence across the fast path's words
        // Around the 32-byte fast path: a bad byte last in a block, after a
        // block, and a good sequence across the edge of one.
        {std::string(31, 'a') + "\xFF" + std::string(40, 'b'), false},
        {std::string(32, 'a') + "\xC3\x28", false},
        {std::string(31, 'a') + "\xC3\xA9" + std::string(40, 'c'), true},
    };
    for (const Case& c : cases) EXPECT_EQ(bc::utf8::valid(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8Test, ReplacesEachMaximalBadSubpartWithOneReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string replaced;
    };
    const Case cases[] = {
        {"valid caf\xC3\xA9", "valid caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x28\xA1", r + "(" + r},  // a lead, then a bad follower
        {"\xF0\x90\x80", r},            // one cut sequence
        {"\xF0\x90\x80z", r + "z"},
        {"\xED\xA0\x80", r + r + r},  // a surrogate is three bad bytes
        {"\xC0\xAF", r + r},          // overlong
        {"\x80\x80", r + r},
        {"x\xF4\x90\x80\x80", "x" + r + r + r + r},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        const std::string replaced = bc::utf8::replace_invalid(c.bytes);
        EXPECT_EQ(replaced, c.replaced) << c.bytes;
        EXPECT_TRUE(bc::utf8::valid(replaced));
    }
}

TEST(Utf8Test, DecodesTheFirstSequenceOrNothingWhenItIsIllFormed) {
    struct Case {
        std::string bytes;
        std::size_t length;  // 0: ill-formed
        char32_t code_point;
    };
    const Case cases[] = {
        {"A rest", 1, U'A'},
        {std::string("\0", 1), 1, 0},
        {"\x7F", 1, 0x7F},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xC3\xA9z", 2, 0xE9},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xE3\x80\x80", 3, 0x3000},  // the ideographic space
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"", 0, 0},
        {"\x80", 0, 0},
        {"\xC1\xBF", 0, 0},          // overlong
        {"\xE0\x9F\xBF", 0, 0},      // overlong
        {"\xED\xA0\x80", 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", 0, 0},
        {"\xE2\x82", 0, 0},  // cut short
        {"\xE2\x28\xA1", 0, 0},
    };
    for (const Case& c : cases) {
        char32_t decoded = 0xFFFFFFFF;
        EXPECT_EQ(bc::utf8::decode(c.bytes, decoded), c.length) << c.bytes;
        EXPECT_EQ(decoded, c.length == 0 ? 0xFFFFFFFF : c.code_point) << c.bytes;
    }
}
