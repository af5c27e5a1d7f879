// Cross-checks our verifier against the minisign program on keys and signatures that it makes
// at test time: for every case both must give the same verdict, except where we are stricter
// on purpose (control characters in the trusted comment).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/base64.h"
#include "support/minisign.h"

namespace {

namespace fs = std::filesystem;
namespace ms = bc::minisign;

// Splits PATH on ':' and returns true at the first non-empty directory that holds an executable
// with this name. Empty entries are skipped rather than read as the current directory, and an
// unset PATH gives false.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Runs a program without a shell, its output thrown away; gives its exit status (-1 if it
// did not exit normally).
int run(const std::vector<std::string>& args) {
    // The pointers point into args, so args must outlive the exec; execvp needs the nullptr that
    // ends the list.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child sends stdin, stdout and stderr to /dev/null before exec. If exec fails,
        // _exit(127) stops the child from returning into the test runner and skips atexit
        // handlers.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait and death by a signal all give -1, which no real exit status (0
    // to 255) can equal.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the file's bytes unchanged; a file that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, std::string_view data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

// getline drops each '\n' but keeps a '\r', and a final newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Puts eol after every line, the last included, so the text ends with eol; an empty list gives "".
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

// Selects which message and signature file inputs() loads; the key is always "a".
enum class Source { Prehashed, Legacy, EmptyPrehashed, EmptyLegacy, ControlComment };

class MinisignCrossTest : public ::testing::Test {
  protected:
    // Returns early when minisign is missing, so s_dir stays empty, TearDownTestSuite removes
    // nothing and SetUp skips each test. Otherwise it makes unencrypted key pairs "a" and "b".
    // With key "a" it then signs the payload and the empty file in both the default and the -l
    // forms, plus one payload signature with control characters in the trusted comment.
    static void SetUpTestSuite() {
        if (!on_path("minisign")) return;
        ASSERT_GE(sodium_init(), 0);
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/minisign-cross-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        s_dir = pattern;
        const auto at = [](const char* name) { return (s_dir / name).string(); };
        for (const char* who : {"a", "b"}) {
            ASSERT_EQ(run({"minisign", "-G", "-W", "-p", at(who) + ".pub", "-s", at(who) + ".sec"}),
                      0);
        }
        std::string payload;
        // A fixed 5000-byte pattern, so runs repeat exactly and index 1234 exists; for example, i
        // = 7 gives 7*31 + 1 = 218.
        for (int i = 0; i < 5000; ++i) payload.push_back(static_cast<char>(i * 31 + i / 7));
        write_all(at("payload"), payload);
        write_all(at("empty"), "");
        const std::string sec = at("a") + ".sec";
        ASSERT_EQ(run({"minisign", "-S", "-s", sec, "-m", at("payload"), "-x", at("payload.ed")}),
                  0);
        ASSERT_EQ(run({"minisign", "-S", "-l", "-s", sec, "-m", at("payload"), "-x",
                       at("payload.legacy")}),
                  0);
        ASSERT_EQ(run({"minisign", "-S", "-s", sec, "-m", at("empty"), "-x", at("empty.ed")}), 0);
        ASSERT_EQ(
            run({"minisign", "-S", "-l", "-s", sec, "-m", at("empty"), "-x", at("empty.legacy")}),
            0);
        // minisign signs a control character in the trusted comment without complaint.
        ASSERT_EQ(run({"minisign", "-S", "-s", sec, "-t", "release 7\x01\x1b[1m", "-m",
                       at("payload"), "-x", at("payload.control")}),
                  0);
    }

    static void TearDownTestSuite() {
        if (!s_dir.empty()) fs::remove_all(s_dir);
    }

    void SetUp() override {
        if (!on_path("minisign")) GTEST_SKIP() << "the minisign program is not installed";
    }

    // Empty sources read the empty file. Every source not named in the chain, Prehashed included,
    // falls through to "payload.ed".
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
        EXPECT_TRUE(secret && secret->size() == 158);  // unencrypted (-W) secret-key layout
        const auto raw = *bc::base64::decode(signature_line);
        // The global signature covers the decoded signature line past its first ten bytes,
        // followed by the comment text, so changing either one breaks it.
        std::string data = raw.substr(10) + signed_comment;
        std::array<uint8_t, 64> global;
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                             data.size(), reinterpret_cast<const uint8_t*>(secret->data()) + 62);
        return bc::base64::encode(global);
    }

    // Shared by every test in the suite; it is empty when minisign is absent.
    static fs::path s_dir;
};

fs::path MinisignCrossTest::s_dir;

// Flips one bit of the decoded signature line at the given byte and encodes it again, so the
// line stays valid Base64.
std::string flip_in_line(const std::string& line, size_t byte) {
    // Assumes the line decodes and that byte is within the decoded length; XOR with 0x04 flips a
    // single bit.
    std::string raw = *bc::base64::decode(line);
    raw[byte] ^= 0x04;
    return bc::base64::encode(raw);
}

// Rejoins with "\n" after every line, so the edited signature always ends in a newline.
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

TEST_F(MinisignCrossTest, SameVerdictAsTheMinisignProgram) {
    const auto none = [](Inputs&) {};
    const std::vector<Case> cases = {
        {"pre-hashed", Source::Prehashed, none, true},
        {"legacy", Source::Legacy, none, true},
        {"empty file, pre-hashed", Source::EmptyPrehashed, none, true},
        {"empty file, legacy", Source::EmptyLegacy, none, true},
        {"CRLF files", Source::Prehashed,
         [](Inputs& in) {
             // Both the signature and the key get CRLF endings, and both verifiers must still
             // accept them.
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
                 // Rewrites the second decoded byte so the signature is marked as the other kind,
                 // which must then fail.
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
                 l[2] = "trusted comment: release 7\rpulled";
                 // Signed over the whole text including the CR, which minisign does not check
                 // past, so both verifiers refuse.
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

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in = inputs(c.source);
        c.change(in);
        // The case files are overwritten for every case in the shared directory, so no case sees
        // another's changes.
        write_all(s_dir / "case.msg", in.message);
        write_all(s_dir / "case.sig", in.signature);
        write_all(s_dir / "case.pub", in.public_key);
        const bool minisign_accepts =
            run({"minisign", "-V", "-q", "-p", (s_dir / "case.pub").string(), "-m",
                 (s_dir / "case.msg").string(), "-x", (s_dir / "case.sig").string()}) == 0;

        const auto key = ms::read_public_key(in.public_key);
        const auto sig = ms::read_signature(in.signature);
        // If either file fails to read, the verdict carries the key's error when the key failed,
        // and the signature's error otherwise.
        const auto verdict =
            key && sig ? ms::verify(*key, *sig,
                                    std::span(reinterpret_cast<const uint8_t*>(in.message.data()),
                                              in.message.size()))
                       : bc::Result<>(bc::fail(key ? sig.error() : key.error()));

        EXPECT_EQ(minisign_accepts, c.accepted);
        EXPECT_EQ(verdict.has_value(), c.accepted && !c.stricter)
            << (verdict ? std::string("accepted") : verdict.error());
        if (c.stricter) {
            // A stricter refusal must come from read_signature with kControlInTrustedComment, not
            // from verify; "read" makes a successful read show up as a mismatch.
            EXPECT_EQ(sig ? std::string("read") : sig.error(), ms::kControlInTrustedComment);
        }
    }
}

// Default minisign signatures must read as pre-hashed and -l signatures as not; each read is
// assumed to succeed.
TEST_F(MinisignCrossTest, SignaturesAreOfTheKindAsked) {
    EXPECT_TRUE(ms::read_signature(inputs(Source::Prehashed).signature)->prehashed);
    EXPECT_FALSE(ms::read_signature(inputs(Source::Legacy).signature)->prehashed);
}

}  // namespace
