// Cross-checks our verifier against the minisign program on keys and signatures that it makes
// at test time: for every case both must give the same verdict, except where we are stricter
// on purpose (control characters in the trusted comment).
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/local_tools.h"
#include "fakes/minisign_tool.h"
#include "support/base64.h"
#include "support/minisign.h"

namespace {

namespace fs = std::filesystem;
namespace ms = bc::minisign;
using bc::test::MinisignKey;
using bc::test::on_path;
using bc::test::read_all;
using bc::test::run;
using bc::test::write_all;

// Splits on line feeds only. getline drops each '\n' but keeps a '\r', and a final line feed adds
// no empty line, so a CRLF file yields lines ending in '\r'.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Puts eol after every line, the last one included, so lines_of followed by join_lines with the
// default gives back an LF-ended file.
std::string join_lines(const std::vector<std::string>& lines, std::string_view eol = "\n") {
    std::string text;
    for (const auto& line : lines) text += line + std::string(eol);
    return text;
}

// What one verification is given: the message, the signature file and the public-key file.
struct Inputs {
    std::string message;
    std::string signature;
    std::string public_key;
};

// Picks which message and which signature file inputs() reads. Every source pairs with the public
// key of key a.
enum class Source { Prehashed, Legacy, EmptyPrehashed, EmptyLegacy, ControlComment };

class MinisignCrossTest : public ::testing::Test {
  protected:
    // Runs once for the suite. Without minisign it returns at once, leaving s_dir empty and s_key
    // null, and SetUp then skips every test so nothing reaches those statics. Key b is made only
    // for its public-key file, which the "another key" cases read.
    static void SetUpTestSuite() {
        if (!on_path("minisign")) return;
        ASSERT_GE(sodium_init(), 0);
        s_dir = bc::test::make_temp_dir("minisign-cross");
        const auto at = [](const char* name) { return s_dir / name; };
        s_key = std::make_unique<MinisignKey>(s_dir, "a");
        ASSERT_TRUE(s_key->ok());
        ASSERT_TRUE(MinisignKey(s_dir, "b").ok());
        std::string payload;
        // 5000 bytes of a varied pattern, long enough for the case that flips byte 1234.
        for (int i = 0; i < 5000; ++i) payload.push_back(static_cast<char>(i * 31 + i / 7));
        write_all(at("payload"), payload);
        write_all(at("empty"), "");
        using Kind = MinisignKey::Kind;
        ASSERT_TRUE(s_key->sign_file(at("payload"), at("payload.ed")));
        // Each message gets both a pre-hashed and a legacy signature, so both kinds are covered
        // for the 5000-byte message and the empty one.
        ASSERT_TRUE(s_key->sign_file(at("payload"), at("payload.legacy"), Kind::Legacy));
        ASSERT_TRUE(s_key->sign_file(at("empty"), at("empty.ed")));
        ASSERT_TRUE(s_key->sign_file(at("empty"), at("empty.legacy"), Kind::Legacy));
        // minisign signs a control character in the trusted comment without complaint.
        ASSERT_TRUE(s_key->sign_file(at("payload"), at("payload.control"), Kind::Prehashed,
                                     "release 7\x01\x1b[1m"));
    }

    // s_dir is empty when setup returned early, so nothing is removed then.
    static void TearDownTestSuite() {
        s_key.reset();
        if (!s_dir.empty()) fs::remove_all(s_dir);
    }

    void SetUp() override {
        if (!on_path("minisign")) GTEST_SKIP() << "the minisign program is not installed";
    }

    // Reads the three files afresh on each call, so each case edits its own copy and no change
    // carries into the next case.
    static Inputs inputs(Source source) {
        const auto at = [](const char* name) { return s_dir / name; };
        const char* file = (source == Source::EmptyPrehashed || source == Source::EmptyLegacy)
                               ? "empty"
                               : "payload";
        const char* signature = source == Source::Legacy           ? "payload.legacy"
                                : source == Source::EmptyPrehashed ? "empty.ed"
                                : source == Source::EmptyLegacy    ? "empty.legacy"
                                : source == Source::ControlComment ? "payload.control"
                                                                   : "payload.ed";
        return {read_all(at(file)), read_all(at(signature)), read_all(at("a.pub"))};
    }

    // Signs the trusted comment anew with key "a", as a forger holding the key would: minisign
    // itself refuses to write a carriage return into the comment.
    static std::string global_signature(const std::string& signature_line,
                                        const std::string& signed_comment) {
        const auto secret = bc::base64::decode(lines_of(read_all(s_dir / "a.sec")).at(1));
        // The second line of a.sec must decode to 158 bytes. The bytes from offset 62 of it are
        // then passed to crypto_sign_detached as the secret key.
        EXPECT_TRUE(secret && secret->size() == 158);  // unencrypted (-W) secret-key layout
        const auto raw = *bc::base64::decode(signature_line);
        // The signed data is the decoded signature line without its first 10 bytes, followed by
        // the comment text. The result is a 64-byte detached signature, encoded as Base64.
        std::string data = raw.substr(10) + signed_comment;
        std::array<uint8_t, 64> global;
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                             data.size(), reinterpret_cast<const uint8_t*>(secret->data()) + 62);
        return bc::base64::encode(global);
    }

    // Shared by every test of the suite. Set in SetUpTestSuite and cleared in TearDownTestSuite.
    static inline fs::path s_dir;
    static inline std::unique_ptr<MinisignKey> s_key;
};

// Flips one bit of the decoded signature line at the given byte and encodes it again, so the
// line stays valid Base64.
std::string flip_in_line(const std::string& line, size_t byte) {
    // The line must decode, and byte must fall inside the decoded bytes. XOR with 0x04 changes a
    // single bit.
    std::string raw = *bc::base64::decode(line);
    raw[byte] ^= 0x04;
    return bc::base64::encode(raw);
}

// The signature is rejoined with LF endings, whatever endings it had before.
void edit_lines(Inputs& in, const std::function<void(std::vector<std::string>&)>& change) {
    auto lines = lines_of(in.signature);
    change(lines);
    in.signature = join_lines(lines);
}

struct Case {
    const char* name;
    Source source;
    std::function<void(Inputs&)> change;
    bool accepted;          // minisign's verdict, and ours too unless...
    bool stricter = false;  // ...we refuse on purpose what minisign accepts
};

// Every case starts from one source and applies one change. The accepted flag is checked against
// minisign first, so a wrong expectation shows even when both verifiers agree.
TEST_F(MinisignCrossTest, SameVerdictAsTheMinisignProgram) {
    const auto none = [](Inputs&) {};
    const std::vector<Case> cases = {
        {"pre-hashed", Source::Prehashed, none, true},
        {"legacy", Source::Legacy, none, true},
        {"empty file, pre-hashed", Source::EmptyPrehashed, none, true},
        {"empty file, legacy", Source::EmptyLegacy, none, true},
        {"CRLF files", Source::Prehashed,
         [](Inputs& in) {
             // Both files get CRLF endings. The message is left untouched.
             in.signature = join_lines(lines_of(in.signature), "\r\n");
             in.public_key = join_lines(lines_of(in.public_key), "\r\n");
         },
         true},
        {"changed file byte, pre-hashed", Source::Prehashed,
         [](Inputs& in) { in.message[1234] ^= 0x01; }, false},
        {"changed file byte, legacy", Source::Legacy, [](Inputs& in) { in.message[0] ^= 0x80; },
         false},
        {"byte added to the file", Source::Prehashed, [](Inputs& in) { in.message += '\n'; },
         false},
        {"changed signature byte, pre-hashed", Source::Prehashed,
         [](Inputs& in) { edit_lines(in, [](auto& l) { l[1] = flip_in_line(l[1], 40); }); }, false},
        {"changed signature byte, legacy", Source::Legacy,
         [](Inputs& in) { edit_lines(in, [](auto& l) { l[1] = flip_in_line(l[1], 73); }); }, false},
        {"changed key id in the signature", Source::Prehashed,
         [](Inputs& in) { edit_lines(in, [](auto& l) { l[1] = flip_in_line(l[1], 3); }); }, false},
        {"pre-hashed signature marked legacy", Source::Prehashed,
         [](Inputs& in) {
             edit_lines(in, [](auto& l) {
                 std::string raw = *bc::base64::decode(l[1]);
                 // Changes the second byte of the decoded line, so a signature made pre-hashed
                 // claims the other kind. Both verifiers must refuse it.
                 raw[1] = 'd';
                 l[1] = bc::base64::encode(raw);
             });
         },
         false},
        {"changed trusted comment", Source::Prehashed,
         [](Inputs& in) { edit_lines(in, [](auto& l) { l[2][20] ^= 0x01; }); }, false},
        {"trusted comment cut short", Source::Legacy,
         [](Inputs& in) { edit_lines(in, [](auto& l) { l[2].pop_back(); }); }, false},
        {"changed global signature", Source::Prehashed,
         [](Inputs& in) { edit_lines(in, [](auto& l) { l[3] = flip_in_line(l[3], 17); }); }, false},
        {"another key, pre-hashed", Source::Prehashed,
         [](Inputs& in) { in.public_key = read_all(s_dir / "b.pub"); }, false},
        {"another key, legacy", Source::Legacy,
         [](Inputs& in) { in.public_key = read_all(s_dir / "b.pub"); }, false},
        {"comment with a signed control character", Source::ControlComment, none, true, true},
        {"comment with a CR, signed as a whole", Source::Prehashed,
         [](Inputs& in) {
             edit_lines(in, [](auto& l) {
                 // The comment line carries a CR, and the global signature is made over the whole
                 // text including it. minisign refuses this one as well.
                 l[2] = "trusted comment: release 7\rpulled";
                 l[3] = global_signature(l[1], "release 7\rpulled");
             });
         },
         false},
        // minisign shows and checks only the part before the CR; the rest rides along unsigned.
        {"comment with a CR, signed up to it", Source::Prehashed,
         [](Inputs& in) {
             edit_lines(in, [](auto& l) {
                 l[2] = "trusted comment: release 7\rpulled";
                 l[3] = global_signature(l[1], "release 7");
             });
         },
         true, true},
    };

    // For each case, the edited inputs are written to case.* files for minisign and are also
    // handed in memory to our reader and verifier.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in = inputs(c.source);
        c.change(in);
        write_all(s_dir / "case.msg", in.message);
        write_all(s_dir / "case.sig", in.signature);
        write_all(s_dir / "case.pub", in.public_key);
        // Exit status 0 counts as acceptance; -V asks minisign to verify and -q keeps it quiet.
        const bool minisign_accepts =
            run({"minisign", "-V", "-q", "-p", (s_dir / "case.pub").string(), "-m",
                 (s_dir / "case.msg").string(), "-x", (s_dir / "case.sig").string()}) == 0;

        const auto key = ms::read_public_key(in.public_key);
        const auto sig = ms::read_signature(in.signature);
        // When a read fails, the verdict carries that read's error, with the key's error taking
        // precedence. Read failures are therefore compared the same way as a failed verify.
        const auto verdict =
            key && sig ? ms::verify(*key, *sig,
                                    std::span(reinterpret_cast<const uint8_t*>(in.message.data()),
                                              in.message.size()))
                       : bc::Result<>(bc::fail(key ? sig.error() : key.error()));

        EXPECT_EQ(minisign_accepts, c.accepted);
        // Ours must accept exactly when minisign does, except in stricter cases, which we must
        // refuse.
        EXPECT_EQ(verdict.has_value(), c.accepted && !c.stricter)
            << (verdict ? std::string("accepted") : verdict.error());
        if (c.stricter) {
            // A stricter case must already fail when reading the signature, with
            // kControlInTrustedComment. The text "read" can never equal that, so a read that
            // succeeded fails here.
            EXPECT_EQ(sig ? std::string("read") : sig.error(), ms::kControlInTrustedComment);
        }
    }
}

TEST_F(MinisignCrossTest, SignaturesAreOfTheKindAsked) {
    // The prehashed flag read from each signature must match the kind asked of minisign when
    // signing.
    EXPECT_TRUE(ms::read_signature(inputs(Source::Prehashed).signature)->prehashed);
    EXPECT_FALSE(ms::read_signature(inputs(Source::Legacy).signature)->prehashed);
}

}  // namespace
