// Runs every case of the web-platform-tests URL data against the parser, as one test that names
// each case it fails.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/url.h"

namespace {

// If this file cannot be read, load_cases returns no cases, and each test that asserts a non-empty
// list fails with "cannot read".
constexpr const char* k_data_file =
    BRINDLE_SOURCE_DIR "/tests/fixtures/wpt-url/wpt-urltestdata.json";

// index is the position in the data's top-level array, comment strings included, so "#n" in a
// message points at the same entry in the file. base stays empty when the data has no string base.
// expected is the whole data object unless k_superseded replaces it.
struct Case {
    size_t index = 0;
    std::string input;
    std::optional<std::string> base;
    nlohmann::json expected;
    const char* superseded = nullptr;  // why the data's own expectation was replaced
    nlohmann::json original;           // the data's expectation where it was replaced
};

// Input and base are printed as JSON strings, so spaces, control characters and escapes show up in
// the message.
std::string describe(const Case& c) {
    std::ostringstream os;
    os << "#" << c.index << " input " << nlohmann::json(c.input).dump() << " base "
       << (c.base ? nlohmann::json(*c.base).dump() : "null");
    return os.str();
}

// Expectations of the copied data that the URL rules have changed since, with what the rules
// give now. Each replaces the case's expected components; the test fails once the data itself
// agrees, so a newer copy makes the entry go.
struct Superseded {
    // Compared exactly with each case's input; every case with that input gets the replacement.
    const char* input;
    const char* expected;  // JSON object of the components
    const char* change;
};
const Superseded k_superseded[] = {
    {"non-special:opaque  ?hi",
     R"({"href": "non-special:opaque %20?hi", "origin": "null", "protocol": "non-special:",
         "username": "", "password": "", "host": "", "hostname": "", "port": "",
         "pathname": "opaque %20", "search": "?hi", "hash": ""})",
     "a space that ends an opaque path before a query is written as %20, not dropped"},
    {"non-special:opaque  #hi",
     R"({"href": "non-special:opaque %20#hi", "origin": "null", "protocol": "non-special:",
         "username": "", "password": "", "host": "", "hostname": "", "port": "",
         "pathname": "opaque %20", "search": "", "hash": "#hi"})",
     "a space that ends an opaque path before a fragment is written as %20, not dropped"},
    {"http://a.b.c.xn--pokxncvks",
     R"({"href": "http://a.b.c.xn--pokxncvks/", "origin": "http://a.b.c.xn--pokxncvks",
         "protocol": "http:", "username": "", "password": "", "host": "a.b.c.xn--pokxncvks",
         "hostname": "a.b.c.xn--pokxncvks", "port": "", "pathname": "/", "search": "",
         "hash": ""})",
     "an ASCII domain is only lower-cased, even with a label that is not valid Punycode"},
    {"http://10.0.0.xn--pokxncvks",
     R"({"href": "http://10.0.0.xn--pokxncvks/", "origin": "http://10.0.0.xn--pokxncvks",
         "protocol": "http:", "username": "", "password": "", "host": "10.0.0.xn--pokxncvks",
         "hostname": "10.0.0.xn--pokxncvks", "port": "", "pathname": "/", "search": "",
         "hash": ""})",
     "an ASCII domain is only lower-cased, even with a label that is not valid Punycode"},
    {"http://a.b.c.XN--pokxncvks",
     R"({"href": "http://a.b.c.xn--pokxncvks/", "origin": "http://a.b.c.xn--pokxncvks",
         "protocol": "http:", "username": "", "password": "", "host": "a.b.c.xn--pokxncvks",
         "hostname": "a.b.c.xn--pokxncvks", "port": "", "pathname": "/", "search": "",
         "hash": ""})",
     "an ASCII domain is only lower-cased, even with a label that is not valid Punycode"},
    {"http://a.b.c.Xn--pokxncvks",
     R"({"href": "http://a.b.c.xn--pokxncvks/", "origin": "http://a.b.c.xn--pokxncvks",
         "protocol": "http:", "username": "", "password": "", "host": "a.b.c.xn--pokxncvks",
         "hostname": "a.b.c.xn--pokxncvks", "port": "", "pathname": "/", "search": "",
         "hash": ""})",
     "an ASCII domain is only lower-cased, even with a label that is not valid Punycode"},
    {"http://10.0.0.XN--pokxncvks",
     R"({"href": "http://10.0.0.xn--pokxncvks/", "origin": "http://10.0.0.xn--pokxncvks",
         "protocol": "http:", "username": "", "password": "", "host": "10.0.0.xn--pokxncvks",
         "hostname": "10.0.0.xn--pokxncvks", "port": "", "pathname": "/", "search": "",
         "hash": ""})",
     "an ASCII domain is only lower-cased, even with a label that is not valid Punycode"},
    {"http://10.0.0.xN--pokxncvks",
     R"({"href": "http://10.0.0.xn--pokxncvks/", "origin": "http://10.0.0.xn--pokxncvks",
         "protocol": "http:", "username": "", "password": "", "host": "10.0.0.xn--pokxncvks",
         "hostname": "10.0.0.xn--pokxncvks", "port": "", "pathname": "/", "search": "",
         "hash": ""})",
     "an ASCII domain is only lower-cased, even with a label that is not valid Punycode"},
    {"file://xn--/p",
     R"({"href": "file://xn--/p", "protocol": "file:", "username": "", "password": "",
         "host": "xn--", "hostname": "xn--", "port": "", "pathname": "/p", "search": "",
         "hash": ""})",
     "an ASCII domain is only lower-cased, even with a label that is not valid Punycode"},
    {"https://xn--/",
     R"({"href": "https://xn--/", "origin": "https://xn--", "protocol": "https:",
         "username": "", "password": "", "host": "xn--", "hostname": "xn--", "port": "",
         "pathname": "/", "search": "", "hash": ""})",
     "an ASCII domain is only lower-cased, even with a label that is not valid Punycode"},
};

// The data holds lone UTF-16 surrogates ("\uD800"), which a browser turns into U+FFFD when
// it hands the text to the URL parser. JSON readers refuse them, so they are rewritten to
// "\uFFFD" before parsing; paired surrogates stay as they are.
std::string replace_lone_surrogates(const std::string& text) {
    auto surrogate_at = [&](size_t i, bool high) {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
        const std::string digits = text.substr(i + 2, 4);
        unsigned value = 0;
        std::istringstream(digits) >> std::hex >> value;
        return high ? (value >= 0xD800 && value <= 0xDBFF) : (value >= 0xDC00 && value <= 0xDFFF);
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (surrogate_at(i, true)) {
            // A high escape followed at once by a low one is a valid pair: all 12 characters are
            // copied, and i += 11 with the loop's ++ moves past both.
            if (surrogate_at(i + 6, false)) {
                out.append(text, i, 12);
                i += 11;
            } else {
                out += "\\uFFFD";
                // i += 5 with the loop's ++ skips the six characters of the lone escape.
                i += 5;
            }
            continue;
        }
        if (surrogate_at(i, false)) {
            out += "\\uFFFD";
            i += 5;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::vector<Case> load_cases() {
    std::ifstream file(k_data_file, std::ios::binary);
    std::stringstream raw;
    raw << file.rdbuf();
    // Exceptions are off, so unreadable text gives a discarded value, which is not an array, and
    // an empty case list.
    const auto data = nlohmann::json::parse(replace_lone_surrogates(raw.str()), nullptr, false);
    std::vector<Case> cases;
    if (!data.is_array()) return cases;
    for (size_t i = 0; i < data.size(); ++i) {
        const auto& item = data[i];
        // i still advances over these entries, so the case indices stay equal to array positions.
        if (!item.is_object()) continue;  // comment strings
        Case c;
        c.index = i;
        c.input = item.at("input").get<std::string>();
        // A null or absent base leaves c.base empty, and mismatch then parses the input without a
        // base.
        if (item.contains("base") && item.at("base").is_string()) {
            c.base = item.at("base").get<std::string>();
        }
        c.expected = item;
        for (const auto& entry : k_superseded) {
            if (c.input != entry.input) continue;
            // The listed components replace the data's, and input, base and relativeTo are copied
            // from the data. The data test can then erase those keys and compare components alone.
            auto replacement = nlohmann::json::parse(entry.expected);
            replacement["input"] = c.input;
            replacement["base"] = item.at("base");
            if (item.contains("relativeTo")) replacement["relativeTo"] = item.at("relativeTo");
            c.expected = std::move(replacement);
            c.superseded = entry.change;
            // The data's own expectation, so the test can tell when a newer copy agrees.
            c.original = item;
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

const std::vector<Case>& all_cases() {
    // Loaded once on the first call and shared by all three tests.
    static const std::vector<Case> cases = load_cases();
    return cases;
}

// What is wrong with one case's result, or "" when it matches.
std::string mismatch(const Case& c) {
    std::optional<bc::url::Url> url;
    if (c.base) {
        url = bc::url::parse(c.input, std::string_view(*c.base));
    } else {
        url = bc::url::parse(c.input);
    }

    // value() gives false where the key is absent. A case with failure true passes only when
    // parsing failed.
    if (c.expected.value("failure", false)) {
        return url ? "parsed as " + url->href() + " where a failure was expected" : "";
    }
    if (!url) return "failed to parse; expected " + c.expected.at("href").get<std::string>();

    std::string problems;
    // at() throws on a missing key, so every component except origin must be in the expectation.
    // Origin is checked only where given; the replaced file: entry has none.
    const auto expect = [&](const char* key, const std::string& actual) {
        const auto wanted = c.expected.at(key).get<std::string>();
        if (actual != wanted) {
            problems += std::string(" ") + key + " " + nlohmann::json(actual).dump() +
                        " (expected " + nlohmann::json(wanted).dump() + ")";
        }
    };
    expect("href", url->href());
    if (c.expected.contains("origin")) expect("origin", url->origin());
    expect("protocol", url->protocol());
    expect("username", url->username);
    expect("password", url->password);
    // The data's host includes any port, so it is compared with host_and_port(), while hostname is
    // the host alone.
    expect("host", url->host_and_port());
    expect("hostname", url->hostname());
    expect("port", url->port_text());
    expect("pathname", url->pathname());
    expect("search", url->search());
    expect("hash", url->hash());

    // The serialisation reads back as itself.
    const auto again = bc::url::parse(url->href());
    if (!again) {
        problems += " href does not parse again";
    } else if (again->href() != url->href()) {
        problems += " href reads back as " + again->href();
    }
    return problems;
}

// Every case runs even after failures. Each failure is reported on its own with the case and any
// replaced expectation, and a final count sums them up.
TEST(UrlConformanceTest, EveryCaseOfTheWebPlatformTestsData) {
    ASSERT_FALSE(all_cases().empty()) << "cannot read " << k_data_file;
    size_t failed = 0;
    for (const auto& c : all_cases()) {
        const std::string problem = mismatch(c);
        if (problem.empty()) continue;
        ++failed;
        ADD_FAILURE() << describe(c) << ": " << problem
                      << (c.superseded
                              ? std::string(" [expectation replaced: ") + c.superseded + "]"
                              : std::string());
    }
    EXPECT_EQ(failed, 0u) << "of " << all_cases().size() << " cases";
}

// For each k_superseded entry, the test strips the non-component keys from the data's expectation
// and from the replacement. Once the two are equal, the data agrees with the current rules and the
// entry must be removed.
TEST(UrlConformanceDataTest, EverySupersededExpectationIsStillInTheDataAndStillDiffers) {
    for (const auto& entry : k_superseded) {
        const Case* found = nullptr;
        for (const auto& c : all_cases()) {
            // The last case with the input wins; every such case carries the same replacement.
            if (c.input == entry.input) found = &c;
        }
        ASSERT_NE(found, nullptr) << entry.input << " is no longer in the data";
        nlohmann::json original = found->original;
        nlohmann::json replaced = found->expected;
        for (const char* key : {"input", "base", "relativeTo", "comment"}) {
            original.erase(key);
            replaced.erase(key);
        }
        EXPECT_NE(original, replaced)
            << entry.input << ": the data now agrees; remove it from k_superseded";
    }
}

// Each case needs failure or href, because mismatch reads href with at() whenever a failure is not
// expected.
TEST(UrlConformanceDataTest, FixtureLoadsWithEveryCase) {
    // A data file that fails to load would otherwise just run no cases.
    ASSERT_FALSE(all_cases().empty()) << "cannot read " << k_data_file;
    for (const auto& c : all_cases()) {
        EXPECT_TRUE(c.expected.contains("failure") || c.expected.contains("href"))
            << "case " << c.index << " has neither failure nor href";
    }
}

}  // namespace
