/*
 * Checks the minisign reader and verifier against two fixed signatures, one legacy and one
 * pre-hashed, both for the message "test" under the single key in kKeyLine. Helpers rebuild the
 * key and signature files from their parts with either line ending. The tests then change one part
 * at a time: the message, each field of a read signature, the key, or the file text. Verification
 * runs through verify, StreamVerifier and verify_file, and every refusal is matched to a specific
 * error constant.
 */
#include "support/minisign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/base64.h"
#include "support/test_files.h"

namespace {

namespace ms = bc::minisign;

constexpr std::string_view kKeyLine = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

// The parts of one signature file. signature_line and global_line are Base64 text; trusted_comment
// is the text after its prefix.
struct Vector {
    const char* name;
    bool prehashed;
    std::string signature_line;
    std::string trusted_comment;
    std::string global_line;
};

// Built once on first call and shared by every test.
const std::vector<Vector>& vectors() {
    static const std::vector<Vector> all = {
        {"legacy", false,
         "RWQf6LRCGA9i59SLOFxz6NxvASXDJeRtuZykwQepbDEGt87ig1BNpWaVWuNrm73YiIiJbq71Wi+"
         "dP9eKL8OC351vwIasSSbXxwA=",
         "timestamp:1555779966\tfile:test",
         "QtKMXWyYcwdpZAlPF7tE2ENJkRd1ujvKjlj1m9RtHTBnZPa5WKU5uWRs5GoP5M/VqE81QFuMKI5k/"
         "SfNQUaOAA=="},
        {"prehashed", true,
         "RUQf6LRCGA9i559r3g7V1qNyJDApGip8MfqcadIgT9CuhV3EMhHoN1mGTkUidF/"
         "z7SrlQgXdy8ofjb7bNJJylDOocrCo8KLzZwo=",
         "timestamp:1556193335\tfile:test",
         "y/rUw2y8/hOUYjZU71eHp/Wo1KZ40fGy2VJEDl34XMJM+TX48Ss/"
         "17u3IvIfbVR1FkZZSNCisQbuQY+bHwhEBg=="},
    };
    return all;
}

// Two lines, each ended by eol, the last one included.
std::string key_file(std::string_view eol = "\n") {
    return "untrusted comment: minisign public key E7620F1842B4E81F" + std::string(eol) +
           std::string(kKeyLine) + std::string(eol);
}

// Four lines in this order: untrusted comment, signature, trusted comment, global signature, each
// ended by eol.
std::string signature_file(const Vector& v, std::string_view eol = "\n") {
    const std::string end(eol);
    return "untrusted comment: signature from minisign secret key" + end + v.signature_line + end +
           "trusted comment: " + v.trusted_comment + end + v.global_line + end;
}

// Only views the text, so the span holds only while that text lives. This is the case for the
// literals and locals used here.
std::span<const uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reads the LF key file. A failed read is reported through EXPECT rather than ASSERT, since the
// helper returns a value.
ms::PublicKey the_key() {
    auto key = ms::read_public_key(key_file());
    EXPECT_TRUE(key.has_value()) << key.error();
    return *key;
}

TEST(MinisignTest, PublicVectorsVerifyTheirMessageOnly) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        for (std::string_view eol : {"\n", "\r\n"}) {
            const auto key = ms::read_public_key(key_file(eol));
            ASSERT_TRUE(key.has_value()) << key.error();
            const auto sig = ms::read_signature(signature_file(v, eol));
            ASSERT_TRUE(sig.has_value()) << sig.error();
            EXPECT_EQ(sig->prehashed, v.prehashed);
            EXPECT_EQ(sig->trusted_comment, v.trusted_comment);
            EXPECT_EQ(sig->key_id, key->key_id);

            // Only the exact message verifies. One changed letter gives kMismatch, and an added
            // line feed or an empty message is refused too.
            EXPECT_TRUE(ms::verify(*key, *sig, bytes("test")).has_value());
            EXPECT_EQ(ms::verify(*key, *sig, bytes("Test")),
                      tl::unexpected(std::string(ms::kMismatch)));
            EXPECT_FALSE(ms::verify(*key, *sig, bytes("test\n")).has_value());
            EXPECT_FALSE(ms::verify(*key, *sig, bytes("")).has_value());
        }
    }
}

TEST(MinisignTest, BareKeyLineReadsLikeTheFile) {
    // A bare Base64 line, with no comment line, must give the same id and key as the full file.
    const auto bare = ms::read_public_key(kKeyLine);
    ASSERT_TRUE(bare.has_value()) << bare.error();
    const auto file = the_key();
    EXPECT_EQ(bare->key_id, file.key_id);
    EXPECT_EQ(bare->key, file.key);
    // Stored in memory little-endian, shown by minisign as E7620F1842B4E81F.
    const std::array<uint8_t, 8> id = {0x1f, 0xe8, 0xb4, 0x42, 0x18, 0x0f, 0x62, 0xe7};
    EXPECT_EQ(bare->key_id, id);
}

TEST(MinisignTest, EveryPartOfTheSignatureIsChecked) {
    const auto key = the_key();
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        const auto good = ms::read_signature(signature_file(v));
        ASSERT_TRUE(good.has_value());

        // The key id is not covered by either signature, so only its own check catches this.
        auto other_id = *good;
        other_id.key_id[0] ^= 1;
        auto changed_comment = *good;
        // Changes the last letter of the comment, which the global signature covers.
        changed_comment.trusted_comment.back() = 'T';
        auto changed_signature = *good;
        changed_signature.signature[5] ^= 0x40;
        auto changed_global = *good;
        changed_global.global_signature[60] ^= 0x01;
        auto other_kind = *good;
        // Only the kind flag changes; the signature bytes stay those of the original kind.
        other_kind.prehashed = !other_kind.prehashed;
        auto other_key = key;
        other_key.key[3] ^= 0x10;

        // Each pair differs from the good one in exactly one part. Every one must give kMismatch
        // rather than a reading error, since the parts are changed after reading.
        for (const auto& [what, k, s] :
             {std::tuple{"key id", key, other_id},
              std::tuple{"trusted comment", key, changed_comment},
              std::tuple{"signature", key, changed_signature},
              std::tuple{"global signature", key, changed_global},
              std::tuple{"kind", key, other_kind}, std::tuple{"key", other_key, *good}}) {
            const auto result = ms::verify(k, s, bytes("test"));
            ASSERT_FALSE(result.has_value()) << what;
            EXPECT_EQ(result.error(), ms::kMismatch) << what;
        }
    }
}

TEST(MinisignTest, StreamedPiecesAndFilesVerifyLikeTheWholeMessage) {
    const auto key = the_key();
    const bc::test::TempDir dir("minisign-test");
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        const auto sig = ms::read_signature(signature_file(v));
        ASSERT_TRUE(sig.has_value());

        // The pieces "t", "", "es" and "t" make up "test". The empty update must change nothing.
        ms::StreamVerifier pieces(key, *sig);
        for (std::string_view piece : {"t", "", "es", "t"}) pieces.update(bytes(piece));
        EXPECT_TRUE(pieces.finish().has_value());
        // A verifier gives one verdict only: a second finish is refused.
        EXPECT_FALSE(pieces.finish().has_value()) << "a second verdict";

        ms::StreamVerifier wrong(key, *sig);
        // "te" plus "sT" gives "tesT", which differs from "test" in the last letter only.
        for (std::string_view piece : {"te", "sT"}) wrong.update(bytes(piece));
        EXPECT_FALSE(wrong.finish().has_value());

        bc::test::write_all(dir / "good", "test");
        bc::test::write_all(dir / "bad", "tesT");
        EXPECT_TRUE(ms::verify_file(key, *sig, dir / "good").has_value());
        EXPECT_EQ(ms::verify_file(key, *sig, dir / "bad").error(), ms::kMismatch);
    }
    // Verifying a file that is not there fails, with an error that names the file.
    const auto missing =
        ms::verify_file(key, *ms::read_signature(signature_file(vectors()[0])), dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("missing could not be read"), std::string::npos)
        << missing.error();
}

// A key line with other algorithm bytes or another length, Base64 encoded.
std::string reencoded_key(std::string_view algorithm, size_t extra = 0) {
    // Replaces the first two decoded bytes with algorithm, appends extra bytes of 'x', and encodes
    // again, so the text stays valid Base64.
    std::string raw = *bc::base64::decode(kKeyLine);
    raw.replace(0, 2, algorithm);
    raw.append(extra, 'x');
    return bc::base64::encode(raw);
}

TEST(MinisignTest, KeyReaderRefusesWhatIsNotAKey) {
    const std::string key(kKeyLine);
    // Two untrusted comments, or two key lines, are refused as encoding or comment errors. A wrong
    // length gives kInvalidEncoding even with changed algorithm bytes, while the right length with
    // other algorithm bytes gives kUnsupportedAlgorithm.
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"", ms::kInvalidEncoding},
        {"\n\n", ms::kInvalidEncoding},
        {"comment: minisign public key\n" + key + "\n", ms::kMissingUntrustedComment},
        {"untrusted comment: a\nuntrusted comment: b\n" + key + "\n", ms::kInvalidEncoding},
        {key + "\n" + key + "\n", ms::kMissingUntrustedComment},
        {key.substr(0, key.size() - 4), ms::kInvalidEncoding},  // short
        {key + "AAAA", ms::kInvalidEncoding},                   // long
        {reencoded_key("Ed", 3), ms::kInvalidEncoding},
        {key.substr(0, 10) + "*" + key.substr(11), ms::kInvalidEncoding},
        {reencoded_key("ED"), ms::kUnsupportedAlgorithm},
        {reencoded_key("XY"), ms::kUnsupportedAlgorithm},
        {key + "\r", ms::kInvalidEncoding},  // a lone CR is no line end
    };
    for (const auto& [text, message] : cases) {
        const auto result = ms::read_public_key(text);
        ASSERT_FALSE(result.has_value()) << "accepted: " << text;
        EXPECT_EQ(result.error(), message) << text;
    }
    // Blanks around the key line and blank lines after it are no part of the key.
    EXPECT_TRUE(ms::read_public_key("untrusted comment: k\n  " + key + " \t\n\n").has_value());
}

// Replaces the first occurrence of from. A from that is not found is flagged through EXPECT.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(MinisignTest, SignatureReaderRefusesBrokenFilesAndControlCharacters) {
    // The pre-hashed vector.
    const Vector& v = vectors()[1];
    const auto with = [&v](auto change) {
        Vector copy = v;
        change(copy);
        return signature_file(copy);
    };
    // Gives the signature line an unknown kind while keeping its length and its Base64 form.
    std::string raw = *bc::base64::decode(v.signature_line);
    raw.replace(0, 2, "EE");
    const std::string unknown_kind = bc::base64::encode(raw);
    const std::string good = signature_file(v);

    const std::vector<std::tuple<const char*, std::string, std::string_view>> cases = {
        {"empty", "", ms::kMissingUntrustedComment},
        {"no untrusted comment", good.substr(good.find('\n') + 1), ms::kMissingUntrustedComment},
        {"missing global line", good.substr(0, good.rfind('\n', good.size() - 2) + 1),
         ms::kInvalidEncoding},
        {"extra line", good + "more\n", ms::kInvalidEncoding},
        {"no trusted prefix", replaced(good, "\ntrusted comment: ", "\ncomment: "),
         ms::kMissingTrustedComment},
        {"signature too short",
         with([](Vector& c) { c.signature_line = c.signature_line.substr(4); }),
         ms::kInvalidEncoding},
        {"signature not Base64", with([](Vector& c) { c.signature_line[7] = '!'; }),
         ms::kInvalidEncoding},
        {"unknown kind", with([&](Vector& c) { c.signature_line = unknown_kind; }),
         ms::kUnsupportedAlgorithm},
        {"global too short", with([](Vector& c) { c.global_line = c.global_line.substr(4); }),
         ms::kInvalidEncoding},
        {"CR inside the comment", with([](Vector& c) { c.trusted_comment = "a\rb"; }),
         ms::kControlInTrustedComment},
        {"CR before CRLF", replaced(signature_file(v, "\r\n"), "test\r\n", "test\r\r\n"),
         ms::kControlInTrustedComment},
        {"NUL", with([](Vector& c) { c.trusted_comment.insert(3, 1, '\0'); }),
         ms::kControlInTrustedComment},
        {"escape", with([](Vector& c) { c.trusted_comment += "\x1b[2J"; }),
         ms::kControlInTrustedComment},
        {"DEL", with([](Vector& c) { c.trusted_comment += "\x7f"; }), ms::kControlInTrustedComment},
        {"C1 next line", with([](Vector& c) { c.trusted_comment += "\xc2\x85"; }),
         ms::kControlInTrustedComment},
    };
    // Every case must fail at reading, with the error named in that case.
    for (const auto& [name, text, message] : cases) {
        const auto result = ms::read_signature(text);
        ASSERT_FALSE(result.has_value()) << "accepted: " << name;
        EXPECT_EQ(result.error(), message) << name;
    }

    // Tabs and other letters are fine; they are checked by the global signature like the rest.
    const auto letters =
        ms::read_signature(with([](Vector& c) { c.trusted_comment += "\t\xc3\xa9"; }));
    ASSERT_TRUE(letters.has_value()) << letters.error();
    EXPECT_EQ(ms::verify(the_key(), *letters, bytes("test")).error(), ms::kMismatch);
}

}  // namespace
