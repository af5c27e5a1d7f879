// Runs every case of the web-platform-tests URL data against the parser.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/url.h"

namespace {

// `BRINDLE_SOURCE_DIR` is a string macro joined to the literal path by adjacent-literal
// concatenation.
constexpr const char* k_data_file =
    BRINDLE_SOURCE_DIR "/tests/fixtures/wpt-url/wpt-urltestdata.json";

// `index` is the item's position in the data array, counting skipped comment strings. `expected`
// keeps the whole object so each component can be looked up by key.
struct Case {
    size_t index = 0;
    std::string input;
    std::optional<std::string> base;
    nlohmann::json expected;
};

// Input and base are printed as JSON strings so that control characters and odd code points show
// escaped.
void PrintTo(const Case& c, std::ostream* os) {
    *os << "#" << c.index << " input " << nlohmann::json(c.input).dump() << " base "
        << (c.base ? nlohmann::json(*c.base).dump() : "null");
}

// Cases where libidn2 answers differently from the UTS #46 processing the URL rules ask
// for. Each is listed with the reason; nothing else is skipped.
struct Skip {
    const char* input;
    const char* reason;
};
const Skip k_skips[] = {
    {"ftp://%e2%98%83",
     "U+2603 SNOWMAN is valid under UTS #46 (expected host xn--n3h) but DISALLOWED under "
     "IDNA2008, whose label rules libidn2 applies: the address is refused"},
    {"https://%e2%98%83",
     "U+2603 SNOWMAN is valid under UTS #46 (expected host xn--n3h) but DISALLOWED under "
     "IDNA2008, whose label rules libidn2 applies: the address is refused"},
};

// The match is on input alone, so a listed input is skipped whatever its base.
const char* skip_reason(const std::string& input) {
    for (const auto& skip : k_skips) {
        if (input == skip.input) return skip.reason;
    }
    return nullptr;
}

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
            if (surrogate_at(i + 6, false)) {
                out.append(text, i, 12);
                i += 11;
            } else {
                out += "\\uFFFD";
                i += 5;
            }
            continue;
        }
        // A low surrogate reaching here has no high one before it, since a valid pair was consumed
        // whole above.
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
    // With exceptions off, bad JSON yields a discarded value that is not an array, so no cases
    // load; the data test below reports that.
    const auto data = nlohmann::json::parse(replace_lone_surrogates(raw.str()), nullptr, false);
    std::vector<Case> cases;
    if (!data.is_array()) return cases;
    for (size_t i = 0; i < data.size(); ++i) {
        const auto& item = data[i];
        if (!item.is_object()) continue;  // comment strings
        Case c;
        c.index = i;
        // `at` throws if an object has no "input".
        c.input = item.at("input").get<std::string>();
        // A null or absent base means the input is parsed on its own.
        if (item.contains("base") && item.at("base").is_string()) {
            c.base = item.at("base").get<std::string>();
        }
        c.expected = item;
        cases.push_back(std::move(c));
    }
    return cases;
}

const std::vector<Case>& all_cases() {
    // The static local loads the file once for both the instantiation and the data test.
    static const std::vector<Case> cases = load_cases();
    return cases;
}

class UrlConformanceTest : public testing::TestWithParam<Case> {};

TEST_P(UrlConformanceTest, MatchesExpectedComponents) {
    const Case& c = GetParam();
    if (const char* reason = skip_reason(c.input)) GTEST_SKIP() << reason;

    std::optional<bc::url::Url> url;
    if (c.base) {
        url = bc::url::parse(c.input, std::string_view(*c.base));
    } else {
        url = bc::url::parse(c.input);
    }

    // A missing "failure" key counts as false.
    if (c.expected.value("failure", false)) {
        EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
        return;
    }
    // ASSERT ends the test here, so the component checks never run without a parsed URL.
    ASSERT_TRUE(url.has_value()) << "failed to parse; expected " << c.expected.at("href");

    const auto expect = [&](const char* key, const std::string& actual) {
        EXPECT_EQ(actual, c.expected.at(key).get<std::string>()) << "component " << key;
    };
    expect("href", url->href());
    // Only some cases give "origin".
    if (c.expected.contains("origin")) expect("origin", url->origin());
    expect("protocol", url->protocol());
    expect("username", url->username);
    expect("password", url->password);
    // The data's "host" includes any port, hence `host_and_port`.
    expect("host", url->host_and_port());
    expect("hostname", url->hostname());
    expect("port", url->port_text());
    expect("pathname", url->pathname());
    expect("search", url->search());
    expect("hash", url->hash());

    // The serialisation reads back as itself.
    const auto again = bc::url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << "href does not parse again";
    EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlConformanceTest, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             // Names follow the array index, so skipped comment strings leave gaps
                             // in the numbering, e.g. no Case0 when item 0 is a comment.
                             return "Case" + std::to_string(info.param.index);
                         });

TEST(UrlConformanceDataTest, FixtureLoadsWithEveryCase) {
    // A data file that fails to load would otherwise just run no cases.
    ASSERT_FALSE(all_cases().empty()) << "cannot read " << k_data_file;
    // Every loaded object must say either that parsing fails or what href it gives.
    for (const auto& c : all_cases()) {
        EXPECT_TRUE(c.expected.contains("failure") || c.expected.contains("href"))
            << "case " << c.index << " has neither failure nor href";
    }
}

}  // namespace
