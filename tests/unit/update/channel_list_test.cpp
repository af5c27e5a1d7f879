/*
 * Tests the reading and checking of channel manifests and the choices around them: where updates
 * come from, which addresses are fetched, how key text is decoded, full verification against real
 * minisign signatures, and the per-channel record of accepted sequence numbers. read_manifest
 * takes either an object form or a positional array form, and it refuses every other input with
 * one fixed message. verify_channel_list checks the signature text, the key, the signature, the
 * manifest, the channel and the sequence in that order, and it reports the first check that fails.
 * The verification tests need the minisign tool and skip when it is missing; they make two key
 * pairs once per suite in a shared temporary folder.
 */
#include "update/channel_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "support/base64.h"
#include "support/minisign.h"
#include "support/test_files.h"
#include "update/record.h"

namespace bc::update {
namespace {

using test::read_all;
using test::TempDir;
using test::write_all;

// ---- Reading ----

Manifest manifest_of(std::string version, std::string channel, std::uint64_t sequence) {
    // Only version, channel and sequence are set; every other field keeps its default, so equality
    // checks also prove that nothing else was filled in.
    Manifest m;
    m.version = std::move(version);
    m.info.channel = std::move(channel);
    m.info.sequence = sequence;
    return m;
}

// Expected result of the every-field read below. The array-form pulled entry ["0.1.4", "slow"]
// becomes Pulled{"0.1.4", "slow", "", false}, so a left-out "at" reads as empty text and a
// left-out noGoingBack reads as false.
Manifest full_manifest() {
    Manifest m = manifest_of("0.1.7", "beta", 9);
    m.notes = "- faster";
    // Platforms stay raw JSON, including the non-object "other": 1 entry; nothing checks their
    // shape beyond being an object.
    m.platforms = nlohmann::json::parse(R"({"linux-x86_64":{"url":"u"},"other":1})");
    m.info.pulled = {Pulled{"0.1.5", "it ate files", "2024-01-01", true},
                     Pulled{"0.1.4", "slow", "", false}};
    m.info.notes = Notes{"Faster", {"a", "b"}, {"c"}, "r"};
    m.info.empty = false;
    return m;
}

// Unknown keys at every level (pub_date, unknown, extra) are skipped, whitespace including CR, LF
// and tab around the document is allowed, and pulled entries may mix object and array forms.
TEST(ManifestTest, ReadsObjectFormWithEveryField) {
    const auto read = read_manifest(R"( {
        "version": "0.1.7", "notes": "- faster", "pub_date": "ignored",
        "platforms": {"linux-x86_64": {"url": "u"}, "other": 1},
        "brindlecove": {
            "channel": "beta", "sequence": 9, "unknown": [1, 2],
            "pulled": [{"version": "0.1.5", "why": "it ate files", "at": "2024-01-01",
                        "noGoingBack": true, "extra": {}},
                       ["0.1.4", "slow"]],
            "notes": {"title": "Faster", "points": ["a", "b"], "fixes": ["c"], "record": "r"},
            "empty": false
        }
    } )"
                                    "\r\n\t");
    // Streaming the error means a failed read shows the reason, not just false.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, full_manifest());
}

TEST(ManifestTest, ReadsArrayFormWithTrailingFieldsLeftOut) {
    // Array positions are version, notes, platforms, then the product section. That section is
    // itself an array of channel and sequence, with its trailing positions left out.
    const auto read = read_manifest(R"(["0.1.7", "", null, ["beta", 7]])");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, manifest_of("0.1.7", "beta", 7));
    // A null platforms position reads as no platforms at all, not as an empty object.
    EXPECT_FALSE(read->platforms);
    EXPECT_FALSE(read->info.notes);
    EXPECT_FALSE(read->info.empty);
}

// The largest 64-bit sequence is accepted, and notes may be null and pulled may be empty inside
// the product section.
TEST(ManifestTest, DefaultsAndNullWhereAllowed) {
    const auto read = read_manifest(
        R"({"version":"1","platforms":null,"brindlecove":{"channel":"stable",
            "sequence":18446744073709551615,"notes":null,"pulled":[]}})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, manifest_of("1", "stable", 18446744073709551615ull));

    // A notes object whose record is null equals default Notes, so title, points and fixes may all
    // be left out.
    const auto notes = read_manifest(
        R"({"version":"1","brindlecove":{"channel":"stable","sequence":0,"notes":{"record":null}}})");
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(notes->info.notes, Notes{});
}

// Each refused input must give the same message, so a caller cannot tell which rule broke.
class ManifestRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(ManifestRefused, IsNotAChannelManifest) {
    const auto read = read_manifest(GetParam());
    ASSERT_FALSE(read);
    // One message covers syntax errors, wrong types and breaches of the numeric and duplicate-key
    // rules alike.
    EXPECT_EQ(read.error(), "it is not a channel manifest");
}

// The sequence must be a plain unsigned integer below 2^64: -1, 1.5, 1e1 (though whole), 2^64 and
// the text "1" are all refused. Top-level notes may not be null in object form, and pulled may not
// be null. Duplicate keys are refused at any depth, even inside unknown keys. Arrays may neither
// lack required positions nor carry extra ones, a pulled array's fourth item must be a boolean,
// and trailing text, a byte order mark, a bare string, empty input and null are refused.
INSTANTIATE_TEST_SUITE_P(
    Breaches, ManifestRefused,
    ::testing::Values(
        R"({"version":"1"})",  // no product section
        R"({"version":"1","notes":null,"brindlecove":{"channel":"s","sequence":1}})",
        R"({"version":null,"brindlecove":{"channel":"s","sequence":1}})",
        R"({"brindlecove":{"channel":"s","sequence":1}})",  // no version
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"pulled":null}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":-1}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1.5}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1e1}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":18446744073709551616}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":"1"}})",
        R"({"version":"1","brindlecove":{"channel":"s"}})",
        R"({"version":"1","brindlecove":{"channel":null,"sequence":1}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"empty":null}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"empty":0}})",
        R"({"version":"1","platforms":[],"brindlecove":{"channel":"s","sequence":1}})",
        R"({"version":"1","platforms":"x","brindlecove":{"channel":"s","sequence":1}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"notes":{"points":null}}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"notes":{"fixes":[1]}}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"notes":{"title":null}}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"notes":"text"}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"pulled":[{"version":"1"}]}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"pulled":[["1","w","",1]]}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"pulled":[["1","w","",false,5]]}})",
        R"({"version":"1","version":"1","brindlecove":{"channel":"s","sequence":1}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"x":{"a":1,"a":1}}})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1,"pulled":[{"version":"1","why":"","why":""}]}})",
        R"(["1","",null,["s",1],"extra"])", R"(["1","",null])", R"(["1",null,null,["s",1]])",
        R"({"version":"1","brindlecove":["s",1,[],null,false,"extra"]})",
        R"({"version":"1","brindlecove":{"channel":"s","sequence":1}} x)",
        "\xEF\xBB\xBF{\"version\":\"1\",\"brindlecove\":{\"channel\":\"s\",\"sequence\":1}}",
        R"("1")", "", "null"));

// ---- Source ----

struct SourceCase {
    const char* name;
    const char* settings;
    // Value the injected environment lookup returns; nullopt stands for an unset variable.
    std::optional<std::string> env;
    // Either the source the settings should give, or the failure with its exact message.
    Result<UpdateSource> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateSourceTable : public ::testing::TestWithParam<SourceCase> {};

TEST_P(UpdateSourceTable, GivesBaseAndKeyOrNoKey) {
    const SourceCase& c = GetParam();
    // The stub fails the test if anything but the update URL override variable is asked for, so no
    // other setting reaches update_source through the environment.
    const auto getenv = [&](const char* name) -> std::optional<std::string> {
        EXPECT_STREQ(name, "BRINDLECOVE_UPDATE_URL");
        return c.env;
    };
    // The environment comes in as a function, which lets every case fix it without touching the
    // real process environment.
    const auto source = update_source(nlohmann::json::parse(c.settings), getenv);
    // Presence is compared first; when only one side has a value, the streamed error shows why.
    ASSERT_EQ(source.has_value(), c.expected.has_value()) << (source ? "" : source.error());
    if (source) {
        EXPECT_EQ(source->base, c.expected->base);
        EXPECT_EQ(source->pubkey, c.expected->pubkey);
    } else {
        EXPECT_EQ(source.error(), c.expected.error());
    }
}

// Any settings without a non-empty text pubkey give this failure, whatever the environment holds.
const Result<UpdateSource> kNoKey = fail("this Brindlecove has no release key built in");
const char* const kEndpoint =
    R"({"pubkey":"KEY","endpoints":["https://rel.example/download/app-stable.json"]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSourceTable,
    ::testing::Values(
        SourceCase{"NoSettings", "null", "https://x", kNoKey},
        SourceCase{"NoPubkey", R"({"endpoints":["https://x/a.json"]})", std::nullopt, kNoKey},
        SourceCase{"EmptyPubkey", R"({"pubkey":""})", "https://x", kNoKey},
        SourceCase{"PubkeyNotText", R"({"pubkey":5})", std::nullopt, kNoKey},
        SourceCase{"PubkeyOfSpaces", R"({"pubkey":"   "})", std::nullopt, UpdateSource{"", "   "}},
        SourceCase{"Endpoint", kEndpoint, std::nullopt,
                   UpdateSource{"https://rel.example/download", "KEY"}},
        SourceCase{"EnvIsTheBaseUncut", kEndpoint, "http://127.0.0.1:9/l/app-stable.json",
                   UpdateSource{"http://127.0.0.1:9/l/app-stable.json", "KEY"}},
        SourceCase{"EnvTrailingSlashes", kEndpoint, "http://h/l//",
                   UpdateSource{"http://h/l", "KEY"}},
        SourceCase{"EnvEmptyCountsAsSet", kEndpoint, "", UpdateSource{"", "KEY"}},
        SourceCase{"EnvNotUtf8", kEndpoint, std::string("http://h/\xFF"),
                   UpdateSource{"https://rel.example/download", "KEY"}},
        SourceCase{"EndpointEndingInSlashes", R"({"pubkey":"K","endpoints":["https://h/a//"]})",
                   std::nullopt, UpdateSource{"https://h/a", "K"}},
        SourceCase{"EndpointWithoutSlash", R"({"pubkey":"K","endpoints":["app.json"]})",
                   std::nullopt, UpdateSource{"", "K"}},
        SourceCase{"EndpointsEmpty", R"({"pubkey":"K","endpoints":[]})", std::nullopt,
                   UpdateSource{"", "K"}},
        SourceCase{"EndpointsNotArray", R"({"pubkey":"K","endpoints":"https://h/a.json"})",
                   std::nullopt, UpdateSource{"", "K"}},
        SourceCase{"FirstEndpointNotText", R"({"pubkey":"K","endpoints":[1,"https://h/a.json"]})",
                   std::nullopt, UpdateSource{"", "K"}}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

TEST(ChannelListAddressTest, ListAndSignatureAddresses) {
    // The list address is the base, then "/app-", the channel and ".json"; an empty base leaves a
    // path that starts with a slash.
    EXPECT_EQ(list_address("https://h/download", "beta"), "https://h/download/app-beta.json");
    EXPECT_EQ(list_address("", "stable"), "/app-stable.json");
    // The signature address is the list address with ".sig" appended.
    EXPECT_EQ(signature_address("https://h/app-stable.json"), "https://h/app-stable.json.sig");
}

TEST(DecodeKeyTextTest, TrimsDecodesAndRequiresUtf8) {
    // Surrounding ASCII whitespace is trimmed before decoding, and decoded bytes may end in a
    // newline, which is kept.
    EXPECT_EQ(decode_key_text(" \t" + base64::encode(std::string_view("key\n")) + "\r\n"),
              Result<std::string>("key\n"));
    // No-break space and ideographic space are whitespace too.
    EXPECT_EQ(decode_key_text("\xC2\xA0" + base64::encode(std::string_view("k")) + "\xE3\x80\x80"),
              Result<std::string>("k"));
    // Decoding is strict: missing padding, padding with stray bits, inner spaces, characters
    // outside the alphabet and valid base64 of bytes that are not UTF-8 all give the same "not
    // readable".
    for (const std::string& bad :
         std::vector<std::string>{"a", "YQ", "YR==", "Y Q==", "not base64!",
                                  base64::encode(std::string_view("\xFF\xFE"))}) {
        EXPECT_EQ(decode_key_text(bad), Result<std::string>(fail("not readable"))) << bad;
    }
}

// ---- Verification with real minisign signatures ----

class VerifyChannelListTest : public ::testing::Test {
  protected:
    // When the minisign binary is missing, s_dir stays null and SetUp skips every test. Two key
    // pairs, "a" and "b", let one case check a signature against a key that did not make it.
    static void SetUpTestSuite() {
        if (std::system("minisign -v >/dev/null 2>&1") != 0) return;
        s_dir = new TempDir();
        for (const char* name : {"a", "b"}) {
            const std::string cmd = "minisign -G -W -p '" + path(name, ".pub") + "' -s '" +
                                    path(name, ".key") + "' >/dev/null 2>&1";
            // -G makes a key pair and -W leaves the secret key without a password, so the later -S
            // calls run without prompting.
            ASSERT_EQ(std::system(cmd.c_str()), 0);
        }
    }
    // Runs even when setup skipped, so deleting a null s_dir must stay harmless, which delete
    // guarantees.
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        if (!s_dir) GTEST_SKIP() << "minisign is not installed";
    }

    static std::string path(const std::string& name, const char* ending) {
        // Every file lives in the one suite folder, named by key name plus ending.
        return (s_dir->path() / (name + ending)).string();
    }
    // Base64 of the public-key file, as the updater settings hold it.
    static std::string key(const char* name) {
        // The whole public-key file, comment line included, is encoded, since the settings hold
        // the file, not the bare key.
        return base64::encode(std::string_view(read_all(path(name, ".pub"))));
    }
    // Base64 of the signature file minisign writes for these bytes.
    static std::string sign(const std::string& bytes, const char* name = "a", bool legacy = false) {
        // Each call writes to the same list.json and list.sig, so a signature must be read back
        // before the next sign call.
        write_all(path("list", ".json"), bytes);
        const std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                                path(name, ".key") + "' -m '" + path("list", ".json") + "' -x '" +
                                path("list", ".sig") + "' >/dev/null 2>&1";
        // EXPECT rather than ASSERT, because ASSERT cannot return from a function that yields a
        // string.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return base64::encode(std::string_view(read_all(path("list", ".sig"))));
    }

    // Shared by every test in the suite; null means minisign was not found.
    static inline TempDir* s_dir = nullptr;
};

// Smallest manifest that verification accepts, built by joining text so the signed bytes are
// exactly these.
std::string list_json(const char* channel, std::uint64_t sequence) {
    return std::string(R"({"version":"0.1.7","brindlecove":{"channel":")") + channel +
           R"(","sequence":)" + std::to_string(sequence) + "}}";
}

// Signature text with newlines around it is accepted, and a stored sequence equal to the list's (3
// and 3) does not count as older.
TEST_F(VerifyChannelListTest, AcceptsBothSignatureKinds) {
    const std::string list = list_json("stable", 3);
    for (bool legacy : {false, true}) {
        const auto verified =
            verify_channel_list(list, "\n" + sign(list, "a", legacy) + "\n", key("a"), "stable", 3);
        ASSERT_TRUE(verified) << verified.error();
        EXPECT_EQ(*verified, manifest_of("0.1.7", "stable", 3));
    }
}

// The reasons show the order of checks. A blank signature reports "not signed" even with a broken
// key, so it comes first. A bad key is reported before a good signature is used. A key of spaces
// trims to nothing and reaches the minisign reader, whose own error comes out word for word. Then
// the signature is decoded and matched, the manifest is read, the channel is compared with case
// counting, and the sequence is compared last.
TEST_F(VerifyChannelListTest, RefusesWithTheFirstFailingReason) {
    const std::string list = list_json("stable", 4);
    const std::string good = sign(list);
    const std::string not_a_list = "{\"version\":\"0.1.7\"}";
    // A signed document that is not a manifest shows that the manifest is read only after the
    // signature matches.
    const std::string not_a_list_signature = sign(not_a_list);
    struct Case {
        const char* name;
        std::string list, signature, key, channel;
        // Highest sequence already accepted for the channel; empty when none was seen.
        std::optional<std::uint64_t> stored;
        std::string reason;
    };
    const Case cases[] = {
        {"EmptySignature", list, "", key("a"), "stable", {}, "it is not signed"},
        {"BlankSignatureBadKey", list, " \r\n\t ", "%%%", "stable", {}, "it is not signed"},
        {"KeyNotBase64", list, good, "%%%", "stable", {}, "not readable"},
        {"KeyOfSpaces",
         list,
         good,
         "   ",
         "stable",
         {},
         std::string(minisign::read_public_key("").error())},
        {"KeyNotMinisign",
         list,
         good,
         base64::encode(std::string_view("hello")),
         "stable",
         {},
         std::string(minisign::read_public_key("hello").error())},
        {"SignatureNotBase64", list, "***", key("a"), "stable", {}, "not readable"},
        {"SignatureNotMinisign",
         list,
         base64::encode(std::string_view("x\ny\n")),
         key("a"),
         "stable",
         {},
         std::string(minisign::read_signature("x\ny\n").error())},
        {"OtherKey", list, good, key("b"), "stable", {}, "the signature does not match the file"},
        {"ChangedList",
         list + " ",
         good,
         key("a"),
         "stable",
         {},
         "the signature does not match the file"},
        {"NotAManifest",
         not_a_list,
         not_a_list_signature,
         key("a"),
         "stable",
         {},
         "it is not a channel manifest"},
        {"WrongChannel", list, good, key("a"), "beta", {}, "it is not the beta channel"},
        {"ChannelCase", list, good, key("a"), "Stable", {}, "it is not the Stable channel"},
        {"OlderList", list, good, key("a"), "stable", 5, "it is an older list (4, already saw 5)"},
    };
    // ASSERT stops at the first case that is accepted, so later cases never run with a misleading
    // result.
    for (const Case& c : cases) {
        const auto verified = verify_channel_list(c.list, c.signature, c.key, c.channel, c.stored);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error(), c.reason) << c.name;
    }
}

// Writing 7 then 3 leaves 7, and then 8 replaces it, so a lower sequence never overwrites a higher
// one.
TEST(RecordAcceptedSequenceTest, KeepsTheLargerValue) {
    TempDir data;
    record_accepted_sequence(data.path(), "beta", 7);
    record_accepted_sequence(data.path(), "beta", 3);
    EXPECT_EQ(load_update_file(data.path()).sequence.at("beta"), 7u);
    record_accepted_sequence(data.path(), "beta", 8);
    EXPECT_EQ(load_update_file(data.path()).sequence.at("beta"), 8u);
}

}  // namespace
}  // namespace bc::update
