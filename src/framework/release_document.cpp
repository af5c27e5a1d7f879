/*
 * Reads a JSON release document into a ReleaseDocument, stopping at the first problem with a
 * sentence about it. The version must be a semantic version once its leading "v"s are dropped.
 * pub_date is only checked against RFC 3339 and is not kept. The platform's entry is its object
 * under "platforms" when that key is present and not null, and otherwise the top-level object. It
 * must give text fields url and signature, and url must be http or https. text_at treats non-text
 * values as missing, and digits and days_in_month serve the date check.
 */
#include "framework/release_document.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "support/strict_json.h"
#include "support/url.h"

namespace bc::fw {

namespace {

// Reads `count` digits at `at` as a number; nothing when one of them is not a digit.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
    // The bounds check comes first, so a short text fails instead of being read past its end:
    // "2024" with at 5 gives nothing.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Callers read at most four digits, so value cannot overflow.
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // month must be 1 to 12, which is_rfc3339_date_time checks before calling; 2000 is a leap
    // year, 1900 is not.
    return month == 2 && leap ? 29 : kDays[month - 1];
}

const std::string* text_at(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    // A key holding a number or an object counts the same as a missing key.
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                       : nullptr;
}

}  // namespace

bool is_web_address(const std::string& text) {
    const auto parsed = url::parse(text);
    // A text that does not parse as a URL is not a web address.
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

bool is_rfc3339_date_time(std::string_view text) {
    // date-fullyear "-" date-month "-" date-mday "T" time-hour ":" time-minute ":" time-second
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2),
               second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return false;
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':') {
        return false;
    }
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return false;
    }
    size_t at = 19;
    // For "09.25+01:00", at moves past "25" to the "+" at 22.
    if (at < text.size() && text[at] == '.') {  // time-secfrac: at least one digit
        const size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first) return false;
    }
    if (at >= text.size()) return false;  // the offset is required
    // A "Z" must be the last character.
    if (text[at] == 'Z' || text[at] == 'z') return at + 1 == text.size();
    if (text[at] != '+' && text[at] != '-') return false;
    // digits checks bounds up to at + 6, so text[at + 3] is only read once both offset fields
    // exist, as in "+01:00".
    const auto offset_hour = digits(text, at + 1, 2), offset_minute = digits(text, at + 4, 2);
    return offset_hour && offset_minute && text[at + 3] == ':' && *offset_hour <= 23 &&
           *offset_minute <= 59 && at + 6 == text.size();
}

Result<ReleaseDocument> read_release_document(std::string_view text,
                                              std::string_view platform_key) {
    auto read = bc::json::parse_bounded(text);
    // A parse failure and a JSON value that is not an object give the same failure.
    if (!read || !read->is_object()) return fail("the release document is not a JSON object");
    const nlohmann::json& document = *read;

    ReleaseDocument release;
    const std::string* version = text_at(document, "version");
    if (!version) return fail("the release document gives no version");
    release.version_text = *version;
    // For "v1.2.3" the plain text is "1.2.3"; a version of only "v"s gives find_first_not_of npos,
    // and the min turns that into an empty view instead of an out-of-range substr.
    const auto plain = std::string_view(*version).substr(
        std::min(version->find_first_not_of('v'), version->size()));
    const auto parsed = semver::parse(plain);
    if (!parsed) {
        return fail("the release document's version \"" + *version +
                    "\" is not a semantic version");
    }
    release.version = *parsed;

    // A null pub_date counts as absent.
    if (const auto date = document.find("pub_date"); date != document.end() && !date->is_null()) {
        if (!date->is_string() || !is_rfc3339_date_time(date->get_ref<const std::string&>())) {
            return fail("the release document's pub_date " + date->dump() +
                        " is not an RFC 3339 date and time");
        }
    }

    const std::string platform(platform_key);
    // Without a usable "platforms", the top-level object serves every platform.
    const nlohmann::json* entry = &document;
    if (const auto platforms = document.find("platforms");
        platforms != document.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return fail("the release document's platforms is not an object");
        const auto found = platforms->find(platform);
        if (found == platforms->end()) {
            return fail("the release document has nothing for the platform " + platform);
        }
        if (!found->is_object()) {
            return fail("the release document's entry for " + platform + " is not an object");
        }
        entry = &*found;
    }
    const std::string* address = text_at(*entry, "url");
    const std::string* signature = text_at(*entry, "signature");
    // An entry with neither field reads as having nothing for the platform.
    if (!address && !signature) {
        return fail("the release document has nothing for the platform " + platform);
    }
    if (!address) return fail("the release document gives no download address for " + platform);
    if (!signature) return fail("the release document gives no signature for " + platform);
    if (!is_web_address(*address)) {
        return fail("the release document's download address for " + platform +
                    " is not an http or https address");
    }
    // Fields are copied only once every check has passed.
    release.url = *address;
    release.signature = *signature;
    return release;
}

}  // namespace bc::fw
