// The files the program keeps (the settings store, the service log and its
// rotations) against whatever a desktop can leave at their paths: nothing is
// ever waited on, a huge file is not read whole, and what could not be read
// is not replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "framework/settings_store.h"
#include "shell/runtime_log.h"
#include "support/regular_file.h"
#include "support/test_files.h"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What stands at a path, told apart well enough to see that it was left alone.
std::string snapshot(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    if (S_ISLNK(st.st_mode)) return "a link to " + fs::read_symlink(path).string();
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    return "a file of " + std::to_string(size) + " bytes " +
           (size <= (1u << 20) ? test::read_all(path) : std::string());
}

// Bytes this process has read through read() and its kind so far.
std::uint64_t bytes_read() {
    std::istringstream io(test::read_all("/proc/self/io"));
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// The file ends with `line` and its line feed (links followed).
bool ends_with_line(const fs::path& path, const std::string& line) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::streamoff>(in.tellg());
    const auto want = static_cast<std::streamoff>(line.size() + 1);
    if (!in || size < want) return false;
    in.seekg(size - want);
    std::string end(line.size() + 1, '\0');
    in.read(end.data(), want);
    return end == line + "\n";
}

// Runs `step` and tells whether it had to be freed: a step still running
// after ten seconds waits on a FIFO under `folder`, and the watchdog then
// opens every FIFO there at both ends and closes it again, which lets a
// waiting open go on and a waiting read end.
bool had_to_be_freed(const fs::path& folder, const std::function<void()>& step) {
    std::atomic<bool> done{false};
    std::atomic<bool> freed{false};
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done) {
            std::this_thread::sleep_for(20ms);
            if (std::chrono::steady_clock::now() < deadline) continue;
            freed = true;
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                std::error_code ignored;  // a link that loops has no type
                if (!entry.is_fifo(ignored)) continue;
                const int fd = ::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                std::this_thread::sleep_for(50ms);
                if (fd >= 0) ::close(fd);
            }
        }
    });
    step();
    done = true;
    watchdog.join();
    return freed;
}

struct State {
    const char* name;
    // Leaves the state at the path; `elsewhere` is a folder outside the data
    // folder.
    std::function<void(const fs::path& path, const fs::path& elsewhere)> make;
    // A JSON store can read it (nothing there, or a link to a good file).
    bool store_reads;
    // The log can be appended to it (a regular file or nothing).
    bool log_appends;
};

void make_file(const fs::path& path, const std::string& bytes) {
    test::write_all(path, bytes);
}

std::string random_bytes() {
    std::mt19937 random(20261214);
    std::string bytes(4096, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

const State kStates[] = {
    {"nothing", [](const fs::path&, const fs::path&) {}, true, true},
    {"an empty file", [](const fs::path& p, const fs::path&) { make_file(p, ""); }, false, true},
    {"a file cut off mid-write",
     [](const fs::path& p, const fs::path&) { make_file(p, R"({"port": 8123, "alerts_off": tr)"); },
     false, true},
    {"random bytes", [](const fs::path& p, const fs::path&) { make_file(p, random_bytes()); },
     false, true},
    {"a sparse file of 2 GiB",
     [](const fs::path& p, const fs::path&) {
         make_file(p, "");
         ASSERT_EQ(::truncate(p.c_str(), 2LL << 30), 0);
     },
     false, true},
    {"a folder", [](const fs::path& p, const fs::path&) { test::write_all(p / "inside", "x"); },
     false, false},
    {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     false, false},
    {"a link that leads nowhere",
     [](const fs::path& p, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "unmounted" / "file", p);
     },
     false, false},
    {"a link to itself", [](const fs::path& p, const fs::path&) { fs::create_symlink(p, p); },
     false, false},
    {"a link to a good file elsewhere",
     [](const fs::path& p, const fs::path& elsewhere) {
         make_file(elsewhere / "kept.json", R"({"my_note": "keep me"})");
         fs::create_symlink(elsewhere / "kept.json", p);
     },
     true, true},
};

TEST(FileStatesTest, WhatStandsAtAKeptFilesPathIsNeverWaitedOnReadWholeOrReplacedUnread) {
    // A writer freed by the watchdog may write into a FIFO whose reader has
    // gone; that must fail the test, not end the program.
    const auto saved_pipe = std::signal(SIGPIPE, SIG_IGN);
    for (const State& state : kStates) {
        SCOPED_TRACE(state.name);
        test::TempDir temp("brindle-states");
        const fs::path data = temp / "data";
        const fs::path elsewhere = temp / "elsewhere";
        fs::create_directories(shell::logs_dir(data));
        fs::create_directories(elsewhere);

        // The settings store: read, then one key set.
        const fs::path settings = data / "desktop.json";
        state.make(settings, elsewhere);
        const std::string settings_before = snapshot(settings);
        const bool linked = fs::is_symlink(settings);
        fw::SettingsStore store(settings);
        Result<> loaded, saved;
        EXPECT_FALSE(had_to_be_freed(data, [&] {
            loaded = store.load();
            saved = store.set("port", 1);
        }));
        EXPECT_EQ(loaded.has_value(), state.store_reads) << (loaded ? "" : loaded.error());
        if (!loaded) {
            EXPECT_NE(loaded.error().find(settings.string()), std::string::npos);
        }
        if (state.store_reads) {
            EXPECT_TRUE(saved) << saved.error();
            fw::SettingsStore again(settings);
            ASSERT_TRUE(again.load());
            EXPECT_EQ(again.get("port"), nlohmann::json(1));
            if (linked) {  // written through the link, which stays
                EXPECT_EQ(snapshot(settings), settings_before);
                EXPECT_EQ(again.get("my_note"), nlohmann::json("keep me"));
            }
        } else {
            EXPECT_FALSE(saved);
            EXPECT_EQ(snapshot(settings), settings_before);
        }

        // The service log: the stopped page's read, then one line appended.
        const fs::path log = shell::runtime_log_path(data);
        state.make(log, elsewhere);
        const std::string log_before = snapshot(log);
        const std::uint64_t read_before = bytes_read();
        EXPECT_FALSE(had_to_be_freed(data, [&] {
            (void)shell::last_log_lines(log);
            shell::append_log_line(log, "probe line");
        }));
        EXPECT_LT(bytes_read() - read_before, shell::kLogTailBytes + (1u << 20));
        if (state.log_appends) {
            EXPECT_TRUE(ends_with_line(log, "probe line")) << snapshot(log).substr(0, 80);
        } else {
            EXPECT_EQ(snapshot(log), log_before);
        }

        // The oldest rotation, when a full log is rotated.
        fs::remove_all(shell::logs_dir(data));
        fs::create_directories(shell::logs_dir(data));
        const fs::path oldest = log.string() + ".3";
        state.make(oldest, elsewhere);
        make_file(log, "");
        ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(shell::kLogRotateBytes)), 0);
        EXPECT_FALSE(had_to_be_freed(data, [&] { shell::append_log_line(log, "probe line"); }));
        EXPECT_EQ(test::read_all(log), "probe line\n");
        EXPECT_EQ(fs::file_size(log.string() + ".1"), shell::kLogRotateBytes);
    }
    std::signal(SIGPIPE, saved_pipe);
}

}  // namespace
}  // namespace bc
