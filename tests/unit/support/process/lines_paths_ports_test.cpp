/*
 * Tests the line reader, the splitting and joining of search paths, free-port probing and the
 * lookup of the running executable. fed_pipe fills a pipe and closes it before any reader sees it,
 * so each LineReader test reads a finite stream to its end. expect_lines checks read_batch and
 * read_text against the same lines for several buffer sizes, which pushes line ends and carriage
 * returns across read boundaries. The search-path tables pin down each style's quoting and
 * empty-entry rules. The port test binds a listener to the found port and checks that port_free
 * changes.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/line_reader.h"
#include "support/loopback_port.h"
#include "support/loopback_socket.h"
#include "support/process.h"
#include "support/search_path.h"

using bc::proc::Fd;
using bc::proc::LineReader;
using bc::proc::PathListStyle;

namespace {

// A pipe whose write end has been fed `chunks` (one write each) and closed.
Fd fed_pipe(const std::vector<std::string>& chunks) {
    // The writer thread is joined before the read end is returned, so all chunks together must fit
    // in the pipe's buffer or the join would never return. Each chunk is its own write, so a
    // reader can see the chunk borders as separate reads.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread([w = fds[1], chunks] {
        for (const std::string& chunk : chunks) {
            EXPECT_EQ(::write(w, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        }
        ::close(w);
    }).join();
    // The Fd takes the read end; the write end is already closed, so reading ends at end of
    // stream.
    return Fd(fds[0]);
}

std::vector<std::string> all_lines(LineReader& reader) {
    std::vector<std::string> lines;
    // read_batch is handed the same vector each time and the result holds every line, so each
    // batch adds to the vector; the loop stops when read_batch returns false at the end of the
    // stream.
    while (reader.read_batch(lines)) {
    }
    return lines;
}

// Both ways of reading give `lines`: as strings, and as one text with a line
// feed after each.
void expect_lines(const std::vector<std::string>& chunks, std::size_t buffer, std::size_t bound,
                  const std::vector<std::string>& lines) {
    // Every case has at least one chunk, so chunks[0] exists even when it is the empty string.
    SCOPED_TRACE(chunks[0] + " buffer " + std::to_string(buffer));
    LineReader reader(fed_pipe(chunks), buffer, bound);
    EXPECT_EQ(all_lines(reader), lines);
    // failed() tells a clean end of stream apart from a read error.
    EXPECT_FALSE(reader.failed());

    std::string expected;
    for (const std::string& line : lines) expected += line + "\n";
    LineReader text_reader(fed_pipe(chunks), buffer, bound);
    std::string text;
    // Like read_batch, read_text adds to `text` until the stream ends.
    while (text_reader.read_text(text)) {
    }
    EXPECT_EQ(text, expected);
    // A call after the end must keep returning false.
    EXPECT_FALSE(text_reader.read_text(text));
}

}  // namespace

TEST(LineReaderTest, SplitsOnLineFeedsAndDropsOnlyTheCarriageReturnBeforeThem) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // A "\r" is dropped only right before "\n": "c\rd" keeps it, and so does a final "\r" with no
    // line feed after it. A last line without a line feed is still given. An empty stream gives no
    // lines, while a lone "\n" gives one empty line. Bytes that are not valid text pass through
    // unchanged.
    const Case cases[] = {
        {{"a\nb\r\nc\rd\n\nlast"}, {"a", "b", "c\rd", "", "last"}},
        {{"ends\n"}, {"ends"}},
        {{"cr at the end\r"}, {"cr at the end\r"}},
        {{""}, {}},
        {{"\n"}, {""}},
        {{"bad \xff\xfe bytes\n"}, {"bad \xff\xfe bytes"}},
        // A line and its "\r\n" split over reads.
        {{"spl", "it\r", "\nnext", "\n"}, {"split", "next"}},
        // Lines that end exactly where a read of three bytes does.
        {{"ab\n", "c\r\n", "\n"}, {"ab", "c", ""}},
    };
    for (const Case& c : cases) {
        // A buffer of 3 bytes makes line ends and "\r\n" pairs straddle reads; kBufferSize is the
        // default size.
        for (std::size_t buffer : {std::size_t{3}, LineReader::kBufferSize}) {
            expect_lines(c.chunks, buffer, LineReader::kMaxLineBytes, c.lines);
            // The two-argument constructor uses the default bound. Reading past the end must
            // return false and add nothing.
            LineReader reader(fed_pipe(c.chunks), buffer);
            all_lines(reader);
            std::vector<std::string> more;
            EXPECT_FALSE(reader.read_batch(more));
            EXPECT_TRUE(more.empty());
        }
    }
}

TEST(LineReaderTest, OneReadGivesItsLinesAsOneBatch) {
    std::string burst;
    // The lines take 790 bytes (ten of 7 bytes, ninety of 8), sent in one write, and the first
    // read_batch must return all 100 of them.
    for (int i = 0; i < 100; ++i) burst += "line " + std::to_string(i) + "\n";
    LineReader reader(fed_pipe({burst}));
    std::vector<std::string> batch;
    ASSERT_TRUE(reader.read_batch(batch));
    EXPECT_EQ(batch.size(), 100u);
    EXPECT_EQ(batch.back(), "line 99");
}

TEST(LineReaderTest, ALineLongerThanTheBoundIsCutMarkedAndKeptApartFromTheNext) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // A bound of 8 bytes.
    const Case cases[] = {
        {{"0123456789\nnext\n"}, {"01234567 [... 2 more bytes cut]", "next"}},
        {{"01234567\r\n"}, {"01234567"}},
        {{"0123456789\r\n"}, {"01234567 [... 2 more bytes cut]"}},
        {{"0123", "45678", "9abc", "\r", "\nx"}, {"01234567 [... 5 more bytes cut]", "x"}},
        {{"012345678"}, {"01234567 [... 1 more bytes cut]"}},
        {{"short\n0123456789abc\n\n"}, {"short", "01234567 [... 5 more bytes cut]", ""}},
        // Exactly at the bound, and one past it, each ending where a read of
        // nine bytes does.
        {{"01234567\n", "abcdefghi\n", "x\n"},
         {"01234567", "abcdefgh [... 1 more bytes cut]", "x"}},
        {{"0123456\r\n"}, {"0123456"}},
    };
    // With a bound of 8, a longer line keeps its first 8 bytes plus a marker that counts the bytes
    // dropped before the line feed; a "\r" before it is not counted. "0123456789\r\n" gives
    // "01234567" and 2 cut. In the split case the dropped bytes are "89abc", so 5 are cut. A line
    // of exactly 8 bytes gets no marker, and a cut line at the end of the stream still gets one.
    for (const Case& c : cases) {
        // Buffers of 3 and 9 bytes move read boundaries onto the bound and just past it.
        for (std::size_t buffer : {std::size_t{3}, std::size_t{9}, LineReader::kBufferSize}) {
            expect_lines(c.chunks, buffer, 8, c.lines);
        }
    }
}

TEST(LineReaderTest, ATwentyMegabyteLineHoldsNoMoreThanTheBound) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer runs alongside the reader because 20 MiB is far more than a pipe holds; joining
    // first would block forever.
    std::thread writer([w = fds[1]] {
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(::write(w, block.data(), block.size()), ssize_t(block.size()));
        ASSERT_EQ(::write(w, "\nafter\n", 7), 7);
        ::close(w);
    });
    LineReader reader{Fd(fds[0])};
    const auto lines = all_lines(reader);
    writer.join();
    ASSERT_EQ(lines.size(), 2u);
    // 20 blocks of 1048576 bytes make 20971520 bytes, and 19922944 of them are reported cut, so
    // the kept prefix of kMaxLineBytes is 1048576 bytes.
    EXPECT_EQ(lines[0],
              std::string(LineReader::kMaxLineBytes, 'x') + " [... 19922944 more bytes cut]");
    EXPECT_EQ(lines[1], "after");
}

TEST(LineReaderTest, AReadErrorEndsTheStream) {
    // Reading from descriptor -1 fails, so read_batch returns false and failed() reports it.
    LineReader reader(Fd(-1));
    std::vector<std::string> lines;
    EXPECT_FALSE(reader.read_batch(lines));
    EXPECT_TRUE(reader.failed());
}

TEST(SearchPathTest, SplitsByThePlatformsRules) {
    struct Case {
        PathListStyle style;
        std::string list;
        std::vector<std::string> folders;
    };
    // Unix style does no quote handling: quotes and ';' stay in the folder, and an empty list is
    // one empty folder. Windows style drops double quotes and treats ';' between them as part of
    // the folder, even mid-word ("som\"e;di\"r" gives "some;dir"). An empty list is no folders,
    // and ':' is not a separator.
    const Case cases[] = {
        {PathListStyle::Unix, "/usr/bin:/bin", {"/usr/bin", "/bin"}},
        {PathListStyle::Unix, "", {""}},
        {PathListStyle::Unix, "/a::/b:", {"/a", "", "/b", ""}},
        {PathListStyle::Unix, "\"/x;y\":/z", {"\"/x;y\"", "/z"}},
        {PathListStyle::Windows, "C:\\Windows;C:\\Git\\cmd", {"C:\\Windows", "C:\\Git\\cmd"}},
        {PathListStyle::Windows, "", {}},
        {PathListStyle::Windows,
         "c:\\foo;c:\\som\"e;di\"r;c:\\bar",
         {"c:\\foo", "c:\\some;dir", "c:\\bar"}},
        {PathListStyle::Windows, "\"C:\\a;b\";D:\\", {"C:\\a;b", "D:\\"}},
        {PathListStyle::Windows, ";a;;b;", {"", "a", "", "b", ""}},
        {PathListStyle::Windows, "a:b", {"a:b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bc::proc::split_search_path(c.list, c.style), c.folders) << c.list;
    }
}

TEST(SearchPathTest, JoinsByThePlatformsRulesAndRefusesWhatCannotBeJoined) {
    using V = std::vector<std::string>;
    EXPECT_EQ(bc::proc::join_search_path(V{"/a", "/b"}, PathListStyle::Unix).value(), "/a:/b");
    EXPECT_EQ(bc::proc::join_search_path(V{}, PathListStyle::Unix).value(), "");
    // Unix style has no quoting, so a folder holding ':' is refused with a message naming it.
    auto colon = bc::proc::join_search_path(V{"/a", "/b:c"}, PathListStyle::Unix);
    ASSERT_FALSE(colon);
    EXPECT_EQ(colon.error(), "The folder \"/b:c\" cannot be in a search path: it holds ':'.");

    // Windows style quotes a folder that holds ';'.
    EXPECT_EQ(
        bc::proc::join_search_path(V{"C:\\Git\\cmd", "C:\\a;b"}, PathListStyle::Windows).value(),
        "C:\\Git\\cmd;\"C:\\a;b\"");
    // A folder holding a double quote is refused in Windows style.
    EXPECT_FALSE(bc::proc::join_search_path(V{"C:\\a\"b"}, PathListStyle::Windows));

    // What a join gives, a split takes back apart.
    const V folders{"C:\\x y", "C:\\a;b", "", "D:\\"};
    EXPECT_EQ(bc::proc::split_search_path(
                  bc::proc::join_search_path(folders, PathListStyle::Windows).value(),
                  PathListStyle::Windows),
              folders);
}

TEST(PortTest, AFreePortIsFreeUntilSomeoneListensOnIt) {
    auto port = bc::proc::free_port();
    ASSERT_TRUE(port) << port.error();
    EXPECT_NE(*port, 0);
    EXPECT_TRUE(bc::proc::port_free(*port));

    // Binding a listener on the found port makes port_free false; reset() closes the socket and
    // the port reads as free again.
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    // bind_loopback returns the port it bound, which must be the one asked for.
    ASSERT_EQ(bc::test::bind_loopback(listener.get(), true, *port), *port);
    EXPECT_FALSE(bc::proc::port_free(*port));
    listener.reset();
    EXPECT_TRUE(bc::proc::port_free(*port));
    // Port 0 is never reported free.
    EXPECT_FALSE(bc::proc::port_free(0));
}

TEST(CurrentExeTest, IsThisTestProgram) {
    auto exe = bc::proc::current_exe();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    // The expected name ties this test to the executable built as unit_process.
    EXPECT_EQ(exe->filename(), "unit_process");
}
