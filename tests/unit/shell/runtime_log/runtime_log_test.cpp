#include "shell/runtime_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

namespace fs = std::filesystem;
using bc::shell::append_log_line;
using bc::shell::append_log_text;
using bc::shell::kLogRotateBytes;
using bc::shell::last_log_lines;
using bc::test::read_all;
using bc::test::write_all;

namespace {

class RuntimeLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bc::shell::logs_dir(m_data));
        m_log = bc::shell::runtime_log_path(m_data);
    }

    fs::path rotated(int n) const { return m_log.string() + "." + std::to_string(n); }

    // A log of exactly `size` bytes, whole lines of 'x' ending in a line feed.
    void fill_log(std::uintmax_t size) const {
        std::string text(size, 'x');
        for (std::size_t i = 99; i < text.size(); i += 100) text[i] = '\n';
        if (!text.empty()) text.back() = '\n';
        write_all(m_log, text);
    }
    static std::vector<std::string> numbered(int first, int last) {
        std::vector<std::string> lines;
        for (int i = first; i <= last; ++i) lines.push_back("line " + std::to_string(i));
        return lines;
    }

    bc::test::TempDir m_temp{"brindle-log"};
    fs::path m_data = m_temp.path();
    fs::path m_log;
};

TEST_F(RuntimeLogTest, PathsAreInTheLogsFolder) {
    EXPECT_EQ(bc::shell::logs_dir("/d"), fs::path("/d/logs"));
    EXPECT_EQ(bc::shell::runtime_log_path("/d"), fs::path("/d/logs/runtime.log"));
    EXPECT_EQ(kLogRotateBytes, 5'242'880u);
}

TEST_F(RuntimeLogTest, EachLineIsWrittenUnchangedWithOneLineFeed) {
    append_log_line(m_log, "first");
    append_log_line(m_log, "a\rcarriage return in the middle");
    append_log_line(m_log, "");
    append_log_line(m_log, "  blanks kept  ");
    EXPECT_EQ(read_all(m_log), "first\na\rcarriage return in the middle\n\n  blanks kept  \n");
}

TEST_F(RuntimeLogTest, BadBytesAreReplacedSoTheFileStaysUtf8) {
    append_log_line(m_log, "before");
    append_log_line(m_log, "bad \xC3\x28 line");
    append_log_text(m_log, "\xFF\nafter\n");
    EXPECT_EQ(read_all(m_log), "before\nbad \xEF\xBF\xBD( line\n\xEF\xBF\xBD\nafter\n");
    EXPECT_EQ(last_log_lines(m_log).back(), "after");
}

TEST_F(RuntimeLogTest, RotatesOnlyOnceTheFileHasReachedTheLimit) {
    // 5,242,879 bytes take one more line; the next one finds the limit passed.
    fill_log(kLogRotateBytes - 1);
    append_log_line(m_log, "still here");
    EXPECT_FALSE(fs::exists(rotated(1)));
    EXPECT_EQ(fs::file_size(m_log), kLogRotateBytes - 1 + 11);

    append_log_line(m_log, "fresh");
    EXPECT_EQ(fs::file_size(rotated(1)), kLogRotateBytes - 1 + 11);
    EXPECT_EQ(read_all(m_log), "fresh\n");
    EXPECT_FALSE(fs::exists(rotated(2)));
    EXPECT_FALSE(fs::exists(rotated(3)));

    // Exactly at the limit also rotates.
    fs::remove(rotated(1));
    fill_log(kLogRotateBytes);
    append_log_line(m_log, "again");
    EXPECT_EQ(fs::file_size(rotated(1)), kLogRotateBytes);
    EXPECT_EQ(read_all(m_log), "again\n");
}

TEST_F(RuntimeLogTest, RotationWithAllFourFilesDropsTheOldest) {
    fill_log(kLogRotateBytes);
    write_all(rotated(1), "one\n");
    write_all(rotated(2), "two\n");
    write_all(rotated(3), "three\n");
    append_log_line(m_log, "new");
    EXPECT_EQ(read_all(m_log), "new\n");
    EXPECT_EQ(fs::file_size(rotated(1)), kLogRotateBytes);
    EXPECT_EQ(read_all(rotated(2)), "one\n");
    EXPECT_EQ(read_all(rotated(3)), "two\n");
    EXPECT_FALSE(fs::exists(rotated(4)));
}

TEST_F(RuntimeLogTest, ABatchChecksTheSizeBeforeEveryLine) {
    // A batch as the service's output arrives: one text.
    const auto append = [this](const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        append_log_text(m_log, text);
    };
    {
        // 10 bytes below the limit: the first line fits, the second passes
        // the limit, the third finds it passed and goes to a fresh file.
        fill_log(kLogRotateBytes - 10);
        append({"1234567", "abcdefg", "third"});
        EXPECT_EQ(fs::file_size(rotated(1)), kLogRotateBytes - 10 + 16);
        EXPECT_TRUE(read_all(rotated(1)).ends_with("\n1234567\nabcdefg\n"));
        EXPECT_EQ(read_all(m_log), "third\n");

        // Each batch writes to the file under the name at the time: after a
        // rename, or a removal, by someone else, a new file.
        fs::rename(m_log, rotated(2));
        append({"after", "rename"});
        EXPECT_EQ(read_all(m_log), "after\nrename\n");
        fs::remove(m_log);
        append({"after removal"});
        EXPECT_EQ(read_all(m_log), "after removal\n");

        // Exactly at the limit after a line: the next line of the same batch,
        // even an empty one, goes to a fresh file.
        fill_log(kLogRotateBytes - 6);
        append({"12345", ""});
        EXPECT_EQ(fs::file_size(rotated(1)), kLogRotateBytes);
        EXPECT_EQ(read_all(m_log), "\n");
    }
}

TEST_F(RuntimeLogTest, AsOneTextBadLinesAreReplacedAndTheLastLineEnded) {
    append_log_text(m_log, "good\nbad \xC3\x28\n\xE2\x82\nlast\n");
    append_log_text(m_log, "no line feed");
    append_log_text(m_log, "");
    EXPECT_EQ(read_all(m_log), "good\nbad \xEF\xBF\xBD(\n\xEF\xBF\xBD\nlast\nno line feed\n");
}

TEST_F(RuntimeLogTest, AMissingLogsFolderIsNotCreated) {
    fs::remove_all(bc::shell::logs_dir(m_data));
    append_log_line(m_log, "lost");
    append_log_text(m_log, "also\nlost\n");
    EXPECT_FALSE(fs::exists(bc::shell::logs_dir(m_data)));
}

TEST_F(RuntimeLogTest, ThreeWritersAtFullSpeedNeverCutALine) {
    // Enough to rotate at least once while all three write.
    constexpr int kLines = 30000;
    const std::string pad(60, '.');
    enum class Way { Line, Text };
    auto writer = [&](int id, Way way) {
        std::string text;
        int batch = 0;
        for (int i = 0; i < kLines; ++i) {
            std::string line = "w" + std::to_string(id) + " " + std::to_string(i) + " " + pad;
            if (way == Way::Line) {
                append_log_line(m_log, line);
                continue;
            }
            text += line + "\n";
            if (++batch == 37 || i == kLines - 1) {
                append_log_text(m_log, text);
                batch = 0;
                text.clear();
            }
        }
    };
    std::thread a(writer, 0, Way::Line), b(writer, 1, Way::Text), c(writer, 2, Way::Text);
    a.join();
    b.join();
    c.join();

    EXPECT_TRUE(fs::exists(rotated(1)));
    const std::regex whole("w([012]) ([0-9]+) " + pad);
    std::set<std::string> seen;
    for (const fs::path& file : {rotated(3), rotated(2), rotated(1), m_log}) {
        if (!fs::exists(file)) continue;
        const std::string text = read_all(file);
        ASSERT_TRUE(text.empty() || text.back() == '\n');
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            ASSERT_TRUE(std::regex_match(line, whole)) << "cut line: " << line;
            EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
        }
        if (file != m_log) {
            EXPECT_LT(fs::file_size(file), kLogRotateBytes + 100) << file;
        }
    }
    EXPECT_EQ(seen.size(), 3u * kLines);
}

TEST_F(RuntimeLogTest, LastLinesKeepTheNewestForty) {
    struct Case {
        int lines;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {100, numbered(61, 100)},
        {40, numbered(1, 40)},
        {41, numbered(2, 41)},
        {3, numbered(1, 3)},
        {0, {}},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& line : numbered(1, c.lines)) text += line + "\n";
        write_all(m_log, text);
        EXPECT_EQ(last_log_lines(m_log), c.expected) << c.lines << " lines";
    }
    fs::remove(m_log);
    EXPECT_TRUE(last_log_lines(m_log).empty());
}

TEST_F(RuntimeLogTest, LastLinesStopAtTheFirstLineThatIsNotUtf8) {
    std::string text;
    for (int i = 1; i <= 100; ++i) {
        text += i == 50 ? std::string("line 50 \xC3\x28") : "line " + std::to_string(i);
        text += "\n";
    }
    write_all(m_log, text);
    EXPECT_EQ(last_log_lines(m_log), numbered(10, 49));

    write_all(m_log, "ok\n\xED\xA0\x80 surrogate\nnever read\n");
    EXPECT_EQ(last_log_lines(m_log), std::vector<std::string>{"ok"});
    write_all(m_log, "caf\xC3\xA9 \xF0\x9F\x99\x82\n");
    EXPECT_EQ(last_log_lines(m_log), std::vector<std::string>{"caf\xC3\xA9 \xF0\x9F\x99\x82"});
}

TEST_F(RuntimeLogTest, OfALargerLogOnlyTheEndIsReadFromItsFirstWholeLine) {
    // The end that is read, kLogTailBytes long: "L1", then lines of a
    // mebibyte (as long as a record gets without being cut), then a shorter
    // one. Before it, a line that is not UTF-8, which would end the reading.
    const std::string long_line((1u << 20) - 1, 'x');
    std::string end = "L1\n";
    std::vector<std::string> lines{"L1"};
    while (end.size() + long_line.size() + 1 + 16 <= bc::shell::kLogTailBytes) {
        end += long_line + "\n";
        lines.push_back(long_line);
    }
    lines.push_back(std::string(bc::shell::kLogTailBytes - end.size() - 1, 'y'));
    end += lines.back() + "\n";
    ASSERT_EQ(end.size(), bc::shell::kLogTailBytes);
    const std::string before = "line 0 \xC3\x28\n";

    // The end starts with a line, which is read whole.
    write_all(m_log, before + end);
    EXPECT_EQ(last_log_lines(m_log), lines);
    // The end starts one byte into a line ("LL1"), which is left out.
    write_all(m_log, before + "L" + end);
    lines.erase(lines.begin());
    EXPECT_EQ(last_log_lines(m_log), lines);
}

TEST_F(RuntimeLogTest, LastLinesSplitAsTheWritersDo) {
    write_all(m_log, "crlf\r\n\nmiddle\rcr\nno line feed");
    EXPECT_EQ(last_log_lines(m_log),
              (std::vector<std::string>{"crlf", "", "middle\rcr", "no line feed"}));
    EXPECT_EQ(last_log_lines(m_log, 2), (std::vector<std::string>{"middle\rcr", "no line feed"}));
    // The rotated files are never read.
    write_all(m_log, "");
    write_all(rotated(1), "old\n");
    EXPECT_TRUE(last_log_lines(m_log).empty());
}

}  // namespace
