#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bc::base64::decode;
using bc::base64::encode;

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(decode(text), bytes) << text;
    }
}

TEST(Base64Test, RoundTripsEveryLengthAndByteValue) {
    std::string bytes;
    for (int length = 0; length < 300; ++length) {
        const std::string text = encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        ASSERT_EQ(decode(text), bytes) << "length " << length;
        bytes.push_back(static_cast<char>(length * 7 + 3));
    }
}

TEST(Base64Test, RefusesEverythingButCanonicalText) {
    const std::vector<std::string> refused = {
        "Zg",                     // padding missing
        "Zg=",                    // padding short
        "Zg===",                  // padding too long
        "Zm9v=",                  // padding where none belongs
        "Zm9v====",               // a whole block of padding
        "====",                   //
        "=Zm9",                   // padding in front
        "Zg==Zg==",               // padding in the middle
        "Zh==",                   // unused bits set (two "=")
        "Zm9=",                   // unused bits set (one "=")
        "Zm 9v",                  // space inside
        " Zm9v",                  // space in front
        "Zm9v\n",                 // line break
        "Zm9v\r\n",               //
        "-_8=",                   // URL-safe alphabet
        std::string("Zm9\0", 4),  // NUL in place of a letter
        std::string("Zm9v\0", 5),
        "Zm9\xc3\xa9",  // a non-ASCII letter
        "Zm9\xff",      // a byte above 0x7f in place of "/"
        "Zm\xc3\xa9",   // two of them
        "\x80"
        "AAA",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(decode(text).has_value()) << "accepted \"" << text << "\"";
    }
}

}  // namespace
