// The updater's reading of "pub_date" (RFC 3339 date-time) and of the version of a release
// document.
#include "framework/release_document.h"

#include <gtest/gtest.h>

namespace {

using bc::fw::is_rfc3339_date_time;
using bc::fw::read_release_document;

// Each case pairs a text with whether is_rfc3339_date_time must accept it. The accepted texts show
// that a lowercase "t" and "z", any number of fraction digits, a "-00:00" offset and a second of
// 60 all pass. Among the refused texts, February 29 passes only in leap years: 2000 and 2024 are
// accepted, and 1900 and 2023 are refused.
TEST(Rfc3339Test, ReadsDateTimesWithOffsetsAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        bool readable;
    };
    const Case cases[] = {
        {"2024-05-01T12:00:00Z", true},
        {"2024-05-01t12:00:00z", true},
        {"2024-05-01T12:00:00.123456789+05:30", true},
        {"2024-05-01T23:59:60-00:00", true},  // a leap second
        {"2024-02-29T00:00:00Z", true},
        {"2000-02-29T00:00:00Z", true},
        {"1900-02-29T00:00:00Z", false},  // not a leap year
        {"2023-02-29T00:00:00Z", false},
        {"2024-04-31T00:00:00Z", false},
        {"2024-13-01T00:00:00Z", false},
        {"2024-00-10T00:00:00Z", false},
        {"2024-05-00T00:00:00Z", false},
        {"2024-05-01T24:00:00Z", false},
        {"2024-05-01T12:60:00Z", false},
        {"2024-05-01T12:00:61Z", false},
        {"2024-05-01T12:00:00", false},  // no offset
        {"2024-05-01", false},
        {"2024-05-01 12:00:00Z", false},
        {"2024-05-01T12:00:00.Z", false},
        {"2024-05-01T12:00:00+0530", false},
        {"2024-05-01T12:00:00+24:00", false},
        {"2024-05-01T12:00:00+05:60", false},
        {"2024-05-01T12:00:00Z ", false},
        {"2024-5-01T12:00:00Z", false},
        {"", false},
        {"Wed, 01 May 2024 12:00:00 GMT", false},
    };
    // Streaming c.text names the failing case in the report.
    for (const auto& c : cases) EXPECT_EQ(is_rfc3339_date_time(c.text), c.readable) << c.text;
}

// One or more leading lowercase v's are skipped when the version is parsed, as "vv1.2.3" shows. An
// uppercase "V", a bare "v", a two-part version and a leading space each make the whole document
// unreadable.
TEST(ReleaseDocumentTest, LeadingVsAreDroppedOnlyForReading) {
    // Completes the JSON object after the version, so only the version string differs between
    // reads.
    const std::string tail = R"(, "url": "https://dl.example/a.tar.gz", "signature": "c2ln"})";
    for (const auto& [version, readable] :
         {std::pair{"vv1.2.3", true}, std::pair{"1.2.3+build.7", true}, std::pair{"V1.2.3", false},
          std::pair{"v", false}, std::pair{"1.2", false}, std::pair{" 1.2.3", false}}) {
        const auto document = read_release_document(
            std::string(R"({"version": ")") + version + "\"" + tail, "linux-x86_64");
        ASSERT_EQ(document.has_value(), readable) << version;
        if (readable) {
            // version_text keeps the text exactly as written, leading v's included.
            EXPECT_EQ(document->version_text, version);
        }
    }
    // The parsed version drops the "v" but keeps the pre-release part, so it prints as
    // "2.0.0-rc.1".
    const auto read = read_release_document(R"({"version": "v2.0.0-rc.1")" + tail, "linux-x86_64");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(bc::semver::to_string(read->version), "2.0.0-rc.1");
}

}  // namespace
