#pragma once
// The application updater's reading of a release document (a channel list): the release's
// version, its publication date when given, and the installer of one platform, either under
// "platforms" or, for every platform, at the top level. Pure; safe on any thread.
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/semver.h"

namespace bc::fw {

struct ReleaseDocument {
    std::string version_text;  // "version" exactly as written
    semver::Version version;   // the same after its leading "v"s
    std::string url;           // the installer's download address (http or https)
    std::string signature;     // Base64 of the installer's minisign signature file
};

// A failure is a sentence about the document. A "pub_date" that is neither absent, null nor an
// RFC 3339 date and time refuses the document; a document without an installer for the
// platform names the platform.
Result<ReleaseDocument> read_release_document(std::string_view text, std::string_view platform_key);

// RFC 3339 "date-time": 2024-02-29T13:05:09.25+01:00, "T" and "Z" in either letter case, with
// real calendar dates (leap years counted) and seconds up to 60.
bool is_rfc3339_date_time(std::string_view text);

// An address the updater may fetch: one that parses as a URL with scheme http or https.
bool is_web_address(const std::string& text);

}  // namespace bc::fw
