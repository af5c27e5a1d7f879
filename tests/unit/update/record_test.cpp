/*
 * Tests the update record kept as update.json in a data folder. load_update_file reads strictly:
 * any flaw, an oversized file or a file that is not regular gives the default record, and reading
 * never writes or creates anything. save_update_file writes fixed, pretty-printed text, with known
 * keys in a set order followed by other keys sorted, and it fails without leaving anything behind.
 * change_update_file reads, edits and saves so that concurrent changes are all kept, and before
 * first writing over an unreadable file it copies that file's bytes to update.json.unreadable.
 * record_last_check stamps a clock time on the result of a check.
 */
#include "update/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "context/app_context.h"
#include "framework/clock.h"
#include "framework/headless/headless_app.h"
#include "shell/state.h"
#include "support/test_files.h"
#include "update/channel_list.h"

namespace bc::update {
namespace {

using test::read_all;
using test::TempDir;
using test::write_all;

// Default record with only the channel switched to beta, the one non-default channel the reader
// accepts.
UpdateFile beta() {
    UpdateFile record;
    record.channel = "beta";
    return record;
}

struct ReadCase {
    const char* name;
    std::string text;
    // Both the unreadable cases and the ones that only fail to match beta expect UpdateFile{}.
    UpdateFile expected;  // the default record when the file is unreadable
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateFileReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(UpdateFileReading, GivesTheRecordOrTheDefault) {
    const ReadCase& c = GetParam();
    TempDir dir;
    // Each case writes the file fresh in its own temporary folder.
    write_all(dir.path() / "update.json", c.text);
    EXPECT_EQ(load_update_file(dir.path()), c.expected);
    // Reading never changes the file, not even an unreadable one.
    EXPECT_EQ(read_all(dir.path() / "update.json"), c.text);
}

UpdateFile full_record() {
    UpdateFile record;
    record.channel = "beta";
    // The stable entry is the largest 64-bit value, to prove that the sequence survives without
    // rounding.
    record.sequence = {{"beta", 3}, {"stable", 18446744073709551615ull}};
    // Fields are the check time in milliseconds, whether it succeeded, and its sentence.
    record.last_check = LastCheck{1700000000123, true, "Brindlecove 0.1.6 is the newest on beta."};
    record.check_asked = 7;
    record.went_back = GoBack{"0.1.7", "0.1.6", "it ate files"};
    // Keys the record does not know are kept as raw JSON in other, so they are written back on the
    // next save.
    record.other["zeta"] = nlohmann::json::parse(R"({"b":[1,{}],"a":null})");
    record.other["alpha"] = "x";
    return record;
}

UpdateFile with_other(const char* key, nlohmann::json value) {
    UpdateFile record;
    record.other[key] = std::move(value);
    return record;
}

UpdateFile with_check_asked(std::uint64_t value) {
    UpdateFile record;
    record.check_asked = value;
    return record;
}

// Any channel text but exactly "beta" reads as the default channel, with case and spaces counting.
// Nested records may be objects or arrays of exact length, extra keys inside an object lastCheck
// are skipped, null clears an optional field, and -0 reads as 0. A channel that is not text, a bad
// number (negative, fraction, 1.0, exponent, beyond 64 bits, text), a malformed nested record, a
// null or non-object sequence, duplicate keys in known fields, trailing text, a second value, a
// byte order mark, a form feed, a non-object, empty or cut-off text, or bytes that are not UTF-8
// each make the whole file unreadable, so even unrelated keys such as keep are lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFileReading,
    ::testing::Values(
        ReadCase{"EmptyObject", "{}", UpdateFile{}},
        ReadCase{"Beta", R"({"channel":"beta"})", beta()},
        ReadCase{"BetaCapitalised", R"({"channel":"Beta"})", UpdateFile{}},
        ReadCase{"BetaWithSpace", R"({"channel":" beta"})", UpdateFile{}},
        ReadCase{"EmptyChannel", R"({"channel":""})", UpdateFile{}},
        ReadCase{"OtherChannelName", R"({"channel":"nightly"})", UpdateFile{}},
        ReadCase{"WhitespaceAround", " \t\r\n{\"channel\":\"beta\"}\n  \r\n\t", beta()},
        ReadCase{"FullRecord",
                 R"({"zeta":{"a":null,"b":[1,{}]},"wentBack":{"from":"0.1.7","to":"0.1.6",
                    "why":"it ate files"},"checkAsked":7,"alpha":"x","channel":"beta",
                    "sequence":{"stable":18446744073709551615,"beta":3},
                    "lastCheck":{"at":1700000000123,"ok":true,"line":"Brindlecove 0.1.6 is the newest on beta."}})",
                 full_record()},
        ReadCase{"NestedRecordsAsArrays",
                 R"({"channel":"beta","sequence":{"stable":18446744073709551615,"beta":3},
                    "lastCheck":[1700000000123,true,"Brindlecove 0.1.6 is the newest on beta."],
                    "checkAsked":7,"wentBack":["0.1.7","0.1.6","it ate files"],
                    "alpha":"x","zeta":{"b":[1,{}],"a":null}})",
                 full_record()},
        ReadCase{"ExtraKeyInLastCheckIgnored",
                 R"({"lastCheck":{"at":5,"ok":false,"line":"l","extra":[1]}})",
                 [] {
                     UpdateFile r;
                     // An object lastCheck with an extra key still reads; only the three known
                     // fields are kept.
                     r.last_check = LastCheck{5, false, "l"};
                     return r;
                 }()},
        ReadCase{"NullOptionals", R"({"lastCheck":null,"checkAsked":null,"wentBack":null})",
                 UpdateFile{}},
        ReadCase{"CheckAskedMinusZeroIsZero", R"({"checkAsked":-0})", with_check_asked(0)},
        ReadCase{"OtherKeyWithNullValue", R"({"x":null})", with_other("x", nullptr)},
        // Unreadable files: every key is lost, other keys included.
        ReadCase{"ChannelNumber", R"({"keep":1,"channel":5})", UpdateFile{}},
        ReadCase{"CheckAskedNegative", R"({"keep":1,"checkAsked":-1})", UpdateFile{}},
        ReadCase{"CheckAskedFraction", R"({"checkAsked":1.5})", UpdateFile{}},
        ReadCase{"CheckAskedWholeFraction", R"({"checkAsked":1.0})", UpdateFile{}},
        ReadCase{"CheckAskedExponent", R"({"checkAsked":1e2})", UpdateFile{}},
        ReadCase{"CheckAskedAbove64Bits", R"({"checkAsked":18446744073709551616})", UpdateFile{}},
        ReadCase{"CheckAskedText", R"({"checkAsked":"7"})", UpdateFile{}},
        ReadCase{"LastCheckWithoutLine", R"({"lastCheck":{"at":1,"ok":true}})", UpdateFile{}},
        ReadCase{"LastCheckOkNotBoolean", R"({"lastCheck":{"at":1,"ok":1,"line":""}})",
                 UpdateFile{}},
        ReadCase{"LastCheckShortArray", R"({"lastCheck":[1,true]})", UpdateFile{}},
        ReadCase{"LastCheckLongArray", R"({"lastCheck":[1,true,"l",2]})", UpdateFile{}},
        ReadCase{"LastCheckText", R"({"lastCheck":"yesterday"})", UpdateFile{}},
        ReadCase{"WentBackWithoutWhy", R"({"wentBack":{"from":"a","to":"b"}})", UpdateFile{}},
        ReadCase{"SequenceNegative", R"({"sequence":{"stable":-3}})", UpdateFile{}},
        ReadCase{"SequenceArray", R"({"sequence":[1]})", UpdateFile{}},
        ReadCase{"SequenceNull", R"({"sequence":null})", UpdateFile{}},
        ReadCase{"ChannelTwice", R"({"channel":"beta","channel":"beta"})", UpdateFile{}},
        ReadCase{"SequenceChannelTwice", R"({"sequence":{"beta":3,"beta":1}})", UpdateFile{}},
        ReadCase{"KeyTwiceInsideLastCheck",
                 R"({"lastCheck":{"at":1,"ok":true,"line":"a","line":"b"}})", UpdateFile{}},
        ReadCase{"TextAfterValue", R"({"channel":"beta"} x)", UpdateFile{}},
        ReadCase{"SecondValue", R"({"channel":"beta"}{})", UpdateFile{}},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"channel\":\"beta\"}", UpdateFile{}},
        ReadCase{"FormFeedAfterValue", "{\"channel\":\"beta\"}\f", UpdateFile{}},
        ReadCase{"NotAnObject", R"(["beta"])", UpdateFile{}}, ReadCase{"Empty", "", UpdateFile{}},
        ReadCase{"Truncated", R"({"channel":"be)", UpdateFile{}},
        ReadCase{"InvalidUtf8", "{\"channel\":\"\xFF\"}", UpdateFile{}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Duplicate keys inside the values of unknown keys, or an unknown top-level key given twice, do
// not make the file unreadable; the last value wins, so keep becomes {"a": 2} and other becomes
// "last".
TEST(UpdateFileTest, KeyRepeatedInsideAnotherProgramsValueKeepsTheFileReadable) {
    TempDir dir;
    write_all(dir.path() / "update.json",
              R"({"channel":"beta","sequence":{"stable":9,"beta":4},"keep":{"a":1,"a":2},)"
              R"("other":[{"b":1,"b":1}],"other":"last","checkAsked":3})");
    UpdateFile expected;
    expected.channel = "beta";
    expected.sequence = {{"stable", 9}, {"beta", 4}};
    expected.check_asked = 3;
    expected.other["keep"] = nlohmann::json{{"a", 2}};
    expected.other["other"] = "last";
    EXPECT_EQ(load_update_file(dir.path()), expected);

    // The next save keeps every key and every channel's sequence.
    ASSERT_TRUE(
        change_update_file(dir.path(), [](UpdateFile& record) { record.sequence["beta"] = 5; }));
    // The change touched only beta, so stable's 9 and both unknown keys must still read back.
    expected.sequence["beta"] = 5;
    EXPECT_EQ(load_update_file(dir.path()), expected);
}

// Whatever stands in the place of update.json, reading it neither waits nor
// takes more than the cap: each kind gives the default record at once.
TEST(UpdateFileTest, OnlyASmallRegularFileIsRead) {
    // Each case writes a different kind of thing at update.json and expects the default at once
    // rather than a block or an unbounded read.
    const std::string record = R"({"channel":"beta"})";
    // Padding with spaces, which the reader skips, makes the text exactly one byte longer than
    // kMaxUpdateFileBytes while the JSON stays the same.
    const std::string padded_over_cap =
        record + std::string(kMaxUpdateFileBytes + 1 - record.size(), ' ');
    // At exactly kMaxUpdateFileBytes the file is still read, so the cap is inclusive.
    const std::string padded_to_cap =
        record + std::string(kMaxUpdateFileBytes - record.size(), ' ');
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        UpdateFile expected;
    };
    const Case cases[] = {
        {"fifo", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         UpdateFile{}},
        {"link to /dev/zero",
         [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
         UpdateFile{}},
        {"2 MiB file",
         [&](const auto& path) { write_all(path, std::string(2 << 20, ' ') + record); },
         UpdateFile{}},
        {"one byte over the cap", [&](const auto& path) { write_all(path, padded_over_cap); },
         UpdateFile{}},
        {"exactly the cap", [&](const auto& path) { write_all(path, padded_to_cap); }, beta()},
        {"link to a small file",
         [&](const auto& path) {
             write_all(path.parent_path() / "real.json", record);
             // A relative link to a small regular file is followed, so links as such are not
             // refused.
             std::filesystem::create_symlink("real.json", path);
         },
         beta()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "update.json";
        c.make(path);
        // Reading runs on its own thread so that a reader stuck on the FIFO or /dev/zero turns
        // into a test failure instead of a hang.
        auto read = std::async(std::launch::async, [&] { return load_update_file(dir.path()); });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "reading did not end";
            // Lets a reader blocked on the FIFO go before the folder is removed.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        // get() also waits for a reader that the FIFO writer above released.
        EXPECT_EQ(read.get(), c.expected);
    }
}

TEST(UpdateFileTest, MissingFileGivesDefaultAndCreatesNothing) {
    TempDir dir;
    // Neither a missing file nor a missing folder is an error, and neither causes anything to be
    // created.
    EXPECT_EQ(load_update_file(dir.path()), UpdateFile{});
    EXPECT_EQ(load_update_file(dir.path() / "no-such-folder"), UpdateFile{});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The saved text uses two-space indents and ends with a newline. Known keys come in the order
// channel, sequence, lastCheck, checkAsked, wentBack, and other keys follow in byte order (alpha,
// u, zeta); keys inside nested values are sorted too, so zeta's a comes before b although it was
// built with b first. Non-ASCII text is written raw, while quotes, backslashes, newlines and
// control bytes are escaped.
TEST(UpdateFileTest, SavedTextIsExact) {
    TempDir dir;
    UpdateFile record = full_record();
    record.other["u"] = "é\"\\\n\x01";
    ASSERT_TRUE(save_update_file(dir.path(), record));
    EXPECT_EQ(read_all(dir.path() / "update.json"),
              "{\n"
              "  \"channel\": \"beta\",\n"
              "  \"sequence\": {\n"
              "    \"beta\": 3,\n"
              "    \"stable\": 18446744073709551615\n"
              "  },\n"
              "  \"lastCheck\": {\n"
              "    \"at\": 1700000000123,\n"
              "    \"ok\": true,\n"
              "    \"line\": \"Brindlecove 0.1.6 is the newest on beta.\"\n"
              "  },\n"
              "  \"checkAsked\": 7,\n"
              "  \"wentBack\": {\n"
              "    \"from\": \"0.1.7\",\n"
              "    \"to\": \"0.1.6\",\n"
              "    \"why\": \"it ate files\"\n"
              "  },\n"
              "  \"alpha\": \"x\",\n"
              "  \"u\": \"é\\\"\\\\\\n\\u0001\",\n"
              "  \"zeta\": {\n"
              "    \"a\": null,\n"
              "    \"b\": [\n"
              "      1,\n"
              "      {}\n"
              "    ]\n"
              "  }\n"
              "}\n");
    // Reading the exact text back must give the same record, unknown keys included.
    EXPECT_EQ(load_update_file(dir.path()), record);
}

TEST(UpdateFileTest, DefaultRecordIsSavedWithChannelAndEmptySequence) {
    TempDir dir;
    write_all(dir.path() / "update.json", "{}");
    // Even the default record writes channel and an empty sequence, while unset optional fields
    // are left out.
    ASSERT_TRUE(save_update_file(dir.path(), load_update_file(dir.path())));
    EXPECT_EQ(read_all(dir.path() / "update.json"),
              "{\n  \"channel\": \"stable\",\n  \"sequence\": {}\n}\n");
}

// Byte order puts "Zed" before "_" before "aa", and "Y" before "y" inside "_". An array-form
// wentBack is rewritten as an object, and the unrecognised "Beta" is saved as stable while every
// other key survives.
TEST(UpdateFileTest, OtherKeysSurviveAChangeInByteOrderAfterKnownKeys) {
    TempDir dir;
    write_all(dir.path() / "update.json",
              R"({"Zed":true,"wentBack":["a","b","c"],"aa":[],"_":{"y":2,"Y":1},"channel":"Beta",
                  "checkAsked":7})");
    ASSERT_TRUE(change_update_file(dir.path(), [](UpdateFile& r) { r.sequence["stable"] = 2; }));
    EXPECT_EQ(
        read_all(dir.path() / "update.json"),
        "{\n"
        "  \"channel\": \"stable\",\n"
        "  \"sequence\": {\n    \"stable\": 2\n  },\n"
        "  \"checkAsked\": 7,\n"
        "  \"wentBack\": {\n    \"from\": \"a\",\n    \"to\": \"b\",\n    \"why\": \"c\"\n  },\n"
        "  \"Zed\": true,\n"
        "  \"_\": {\n    \"Y\": 1,\n    \"y\": 2\n  },\n"
        "  \"aa\": []\n"
        "}\n");
}

// The unreadable file's own keys, keep included, are gone; only the default record is written.
TEST(UpdateFileTest, UnreadableFileIsReplacedWholeByTheNextSave) {
    TempDir dir;
    write_all(dir.path() / "update.json", R"({"keep":1,"checkAsked":1.5})");
    ASSERT_TRUE(change_update_file(dir.path(), [](UpdateFile&) {}));
    EXPECT_EQ(read_all(dir.path() / "update.json"),
              "{\n  \"channel\": \"stable\",\n  \"sequence\": {}\n}\n");
}

// A damaged record costs the user's channel and the lists' sequence numbers:
// before it is written over, its bytes are kept beside it, and that is said
// once.
TEST(UpdateFileTest, AnUnreadableFileIsKeptBesideBeforeTheFirstSaveOverIt) {
    using namespace std::string_literals;
    // Damage of several kinds, from cut-off text to a number beyond the range of a double, must
    // all be treated as unreadable.
    const std::pair<const char*, std::string> damaged[] = {
        {"cut off mid-write", R"({"channel": "beta", "sequence": {"beta": 41)"},
        {"NULs", "{\"channel\": \"beta\"\0\0\0\0}"s},
        {"an array", R"(["beta"])"},
        {"a number too large for a double", R"({"channel": "beta", "checkAsked": 1e999})"},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto file = dir.path() / "update.json";
        const auto kept = dir.path() / "update.json.unreadable";
        // An older copy is already there and must be replaced by the new bytes, not kept or
        // appended to.
        write_all(kept, "an earlier one");
        write_all(file, bytes);
        ASSERT_EQ(load_update_file(dir.path()), UpdateFile{});

        testing::internal::CaptureStderr();
        // Two changes in a row: only the first meets the unreadable file, so the copy and the
        // message happen once.
        ASSERT_TRUE(change_update_file(dir.path(), [](UpdateFile& r) { r.check_asked = 2; }));
        ASSERT_TRUE(change_update_file(dir.path(), [](UpdateFile& r) { r.check_asked = 3; }));
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_EQ(read_all(kept), bytes);
        EXPECT_EQ(read_all(file),
                  "{\n  \"channel\": \"stable\",\n  \"sequence\": {},\n  \"checkAsked\": 3\n}\n");
        // The message names both paths and is the only thing written to stderr.
        EXPECT_EQ(said, "update record: " + file.string() +
                            " could not be read, so its bytes are kept in " + kept.string() +
                            ".\n");
    }

    // Where the bytes cannot be kept, the file is not written over either.
    TempDir dir;
    // A folder at the copy's path makes keeping the bytes fail, so the change returns false,
    // leaves the damaged file as it was and writes a single line of warning.
    write_all(dir.path() / "update.json", R"(["beta"])");
    std::filesystem::create_directory(dir.path() / "update.json.unreadable");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(change_update_file(dir.path(), [](UpdateFile&) {}));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_all(dir.path() / "update.json"), R"(["beta"])");
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("not written over"), std::string::npos) << said;
}

TEST(UpdateFileTest, FailedSaveLeavesTheOldFileAndReportsIt) {
    TempDir dir;
    // A save into a missing folder fails and does not create that folder.
    EXPECT_FALSE(save_update_file(dir.path() / "missing", UpdateFile{}));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

    // update.json being a folder: the rename fails and nothing is left over.
    std::filesystem::create_directory(dir.path() / "update.json");
    EXPECT_FALSE(save_update_file(dir.path(), beta()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "update.json"));
    // Only the folder is left in the directory, so the failed save leaves no temporary file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(UpdateFileTest, RecordLastCheckStampsTheTimeAndKeepsTheRest) {
    TempDir dir;
    write_all(dir.path() / "update.json",
              R"({"checkAsked":7,"x":1,"lastCheck":{"at":1,"ok":true,"line":"old"}})");
    // ManualClock fixes the stamp, so the exact millisecond can be compared.
    fw::ManualClock clock(1'700'000'000'123);
    // Only lastCheck is replaced; checkAsked and the unknown key x stay as they were.
    record_last_check(dir.path(), clock, false, "could not read the stable channel: boom");
    UpdateFile expected;
    expected.check_asked = 7;
    expected.other["x"] = 1;
    expected.last_check =
        LastCheck{1'700'000'000'123, false, "could not read the stable channel: boom"};
    EXPECT_EQ(load_update_file(dir.path()), expected);

    // A clock reading before 1970 is stored as 0, since the record's time is unsigned.
    fw::ManualClock before_1970(-5'000);
    record_last_check(dir.path(), before_1970, true, "line");
    expected.last_check = LastCheck{0, true, "line"};
    EXPECT_EQ(load_update_file(dir.path()), expected);
}

// The application overload takes the data folder from the shell::State it manages and the time
// from the application's clock.
TEST(UpdateFileTest, RecordLastCheckOfTheApplicationUsesItsDataFolderAndClock) {
    TempDir dir;
    fw::HeadlessOptions options;
    options.clock = std::make_shared<fw::ManualClock>(1'234);
    fw::HeadlessApp app(std::make_shared<const ctx::AppContext>(), fw::Builder{}, options);
    // Managing the state is what gives record_last_check its folder, so this must come before the
    // call.
    app.manage(std::make_shared<shell::State>(dir.path(), shell::RuntimeCommand{}));
    record_last_check(app, true, "Brindlecove 0.1.6 is the newest on stable.");
    const UpdateFile record = load_update_file(dir.path());
    EXPECT_EQ(record.last_check,
              (LastCheck{1'234, true, "Brindlecove 0.1.6 is the newest on stable."}));
}

// Two threads each raise the same counter 40 times and a third writes lastCheck 40 times; the test
// expects n to end at 80, so no read, edit and save may overwrite another.
TEST(UpdateFileTest, ConcurrentChangesAreNotLost) {
    TempDir dir;
    constexpr int kRounds = 40;
    // Two writers of the same field and one of another: every increment and
    // the last check must all be in the file at the end.
    auto bump = [&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_TRUE(change_update_file(dir.path(), [](UpdateFile& r) { ++r.sequence["n"]; }));
        }
    };
    std::thread first(bump);
    std::thread second(bump);
    // A third thread writes a different field, so an update of one field must not drop the other
    // thread's changes.
    std::thread third([&] {
        fw::ManualClock clock(42);
        for (int i = 0; i < kRounds; ++i) {
            record_last_check(dir.path(), clock, true, "round " + std::to_string(i));
        }
    });
    first.join();
    second.join();
    third.join();
    const UpdateFile record = load_update_file(dir.path());
    // Any lost update would leave the counter below 2 × 40.
    EXPECT_EQ(record.sequence.at("n"), 2u * kRounds);
    ASSERT_TRUE(record.last_check);
    // The third thread's last write, "round 39", must be the one that stays, because no later
    // change from another thread may bring back an older lastCheck.
    EXPECT_EQ(record.last_check->line, "round " + std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace bc::update
