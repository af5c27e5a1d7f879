/*
 * Tests process spawning, exit statuses and run_to_end by starting real programs, mostly /bin/sh
 * scripts, and checking through pipes what reached the child: environment, working folder, open
 * descriptors, signal state and search-path lookup. The same binary also serves as a helper:
 * kDeathHelper runs during static initialisation and takes over the process when
 * BRINDLE_PROC_DEATH_HELPER is set, and the death test starts it through current_exe. The
 * run_to_end tests cover capturing both streams at once, time and output limits, and descendants
 * left holding the output pipes.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/line_reader.h"
#include "support/run_to_end.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using bc::proc::ExitStatus;
using bc::proc::SpawnOptions;
using bc::proc::Stdio;

namespace {

// Started as the helper of ChildDiesWithTheApplication, this program starts a
// sleeper from a thread that ends at once, prints the sleeper's pid and waits
// to be killed. Runs before the test framework starts and never returns.
const bool kDeathHelper = [] {
    // In a normal test run the variable is unset, and the lambda returns false so the test
    // framework starts as usual.
    if (std::getenv("BRINDLE_PROC_DEATH_HELPER") == nullptr) return false;
    pid_t pid = -1;
    // The record outlives the thread: dropping it would leave a thread of ours
    // waiting on the sleeper, and that thread could collect it during our own
    // death before the test, as the sleeper's next parent, sees it end.
    std::optional<bc::proc::Child> kept;
    // The thread is joined at once, so the thread that started the sleeper has ended before the
    // pid is printed; the death test needs exactly that.
    std::thread([&] {
        auto child = bc::proc::spawn({"sleep", "60"});
        if (child) {
            pid = child->pid();
            kept.emplace(std::move(*child));
        }
    }).join();
    // The pid goes out as one line. The flush is needed because stdout is a pipe and this process
    // never exits normally: it is killed, so buffered output would be lost. A failed spawn prints
    // -1, which the test rejects.
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    // pause() returns after any handled signal, so the loop keeps waiting until SIGKILL ends the
    // process.
    for (;;) ::pause();
}();

// Reads until read returns 0 at end of file, or -1 on an error, which ends the loop silently with
// what was read so far. On a pipe it blocks until every writer has closed its end.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
}

using bc::test::TempDir;

}  // namespace

TEST(ExitStatusTest, TextsAndSuccess) {
    struct Case {
        ExitStatus status;
        const char* text;
        bool success;
    };
    // Only exited(0) is a success. Codes from 0 to 2147483647 print in decimal, and negative ones
    // print as their unsigned 32-bit value in hex: -1 gives 0xffffffff, and 0xC0000005 cast to
    // int32 is negative, so it gives 0xc0000005. The SIGRTMIN+2 text depends on SIGRTMIN's value
    // at run time, so it is checked separately below.
    const Case cases[] = {
        {ExitStatus::exited(0), "exit code: 0", true},
        {ExitStatus::exited(1), "exit code: 1", false},
        {ExitStatus::exited(255), "exit code: 255", false},
        {ExitStatus::exited(0x7fffffff), "exit code: 2147483647", false},
        {ExitStatus::exited(static_cast<std::int32_t>(0xC0000005u)), "exit code: 0xc0000005",
         false},
        {ExitStatus::exited(-1), "exit code: 0xffffffff", false},
        {ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)", false},
        {ExitStatus::signaled(SIGTERM), "signal: 15 (SIGTERM)", false},
        {ExitStatus::signaled(SIGSEGV), "signal: 11 (SIGSEGV)", false},
        {ExitStatus::signaled(SIGRTMIN + 2), nullptr, false},
    };
    for (const Case& c : cases) {
        if (c.text != nullptr) {
            EXPECT_EQ(c.status.text(), c.text);
        }
        EXPECT_EQ(c.status.success(), c.success) << c.status.text();
    }
    EXPECT_EQ(ExitStatus::signaled(SIGRTMIN + 2).text(),
              "signal: " + std::to_string(SIGRTMIN + 2) + " (SIGRTMIN+2)");
    // code() and signal() are each empty for the other kind of status.
    EXPECT_EQ(ExitStatus::exited(3).code(), 3);
    EXPECT_FALSE(ExitStatus::exited(3).signal());
    EXPECT_EQ(ExitStatus::signaled(9).signal(), 9);
    EXPECT_FALSE(ExitStatus::signaled(9).code());
}

TEST(SpawnTest, EnvironmentAdditionsAndWorkingFolderReachTheChild) {
    TempDir dir;
    ::setenv("BRINDLE_PROC_KEPT", "kept", 1);
    ::setenv("BRINDLE_PROC_REPLACED", "old", 1);
    SpawnOptions options;
    // The additions overlay the inherited environment: KEPT comes through, REPLACED takes the new
    // value and appears only once (grep -c prints 1), and a value with a space and '=' arrives
    // unchanged. The parent's variables are unset right after the spawn.
    options.env = {{"BRINDLE_PROC_REPLACED", "new"}, {"BRINDLE_PROC_ADDED", "a b=c"}};
    options.cwd = dir.path();
    options.out = Stdio::Pipe;
    auto child = bc::proc::spawn(
        {"/bin/sh", "-c",
         "printf '%s|%s|%s|%s' \"$BRINDLE_PROC_KEPT\" \"$BRINDLE_PROC_REPLACED\" "
         "\"$BRINDLE_PROC_ADDED\" \"$(pwd -P)\"; env | grep -c '^BRINDLE_PROC_REPLACED='"},
        options);
    ::unsetenv("BRINDLE_PROC_KEPT");
    ::unsetenv("BRINDLE_PROC_REPLACED");
    ASSERT_TRUE(child) << child.error();
    // pwd -P and fs::canonical both resolve symlinks in the temporary folder's path. printf writes
    // no newline, so grep's count follows the path directly.
    EXPECT_EQ(read_all(child->stdout_fd()),
              "kept|new|a b=c|" + fs::canonical(dir.path()).string() + "1\n");
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(SpawnTest, PipesCarryEachStreamSeparately) {
    SpawnOptions options;
    options.in = Stdio::Pipe;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    auto child =
        bc::proc::spawn({"/bin/sh", "-c", "read line; echo \"out:$line\"; echo err >&2"}, options);
    ASSERT_TRUE(child) << child.error();
    // stdin must be closed after the write so that `read` in the child ends; close_stdin also
    // resets stdin_fd to -1.
    ASSERT_EQ(::write(child->stdin_fd(), "hello\n", 6), 6);
    child->close_stdin();
    EXPECT_EQ(child->stdin_fd(), -1);
    // The outputs are tiny, so reading stdout to its end before stderr cannot stall on a full
    // stderr pipe.
    EXPECT_EQ(read_all(child->stdout_fd()), "out:hello\n");
    EXPECT_EQ(read_all(child->stderr_fd()), "err\n");
    EXPECT_TRUE(child->wait()->success());
}

TEST(SpawnTest, UnpipedStreamsHaveNoDescriptor) {
    SpawnOptions options;
    options.in = Stdio::Null;
    auto child = bc::proc::spawn({"/bin/sh", "-c", "cat"}, options);  // ends at once on null input
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->stdin_fd(), -1);
    EXPECT_EQ(child->stdout_fd(), -1);
    EXPECT_EQ(child->stderr_fd(), -1);
    EXPECT_TRUE(child->wait()->success());
}

TEST(SpawnTest, TryWaitSeesNothingWhileRunningAndTheStatusAfter) {
    SpawnOptions options;
    options.in = Stdio::Pipe;
    auto child = bc::proc::spawn({"/bin/sh", "-c", "read x; exit 3"}, options);
    ASSERT_TRUE(child) << child.error();
    // try_wait gives an empty optional while the child runs. The later loop polls for up to 500 ×
    // 10 ms = 5 s.
    auto running = child->try_wait();
    ASSERT_TRUE(running) << running.error();
    EXPECT_FALSE(running->has_value());

    child->close_stdin();  // the request to stop
    std::optional<ExitStatus> status;
    for (int i = 0; i < 500 && !status; ++i) {
        auto polled = child->try_wait();
        ASSERT_TRUE(polled) << polled.error();
        status = *polled;
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code: 3");
    // Once reaped, the status stays.
    EXPECT_EQ(child->try_wait()->value(), *status);
    EXPECT_EQ(child->wait().value(), *status);
    EXPECT_TRUE(child->kill());
}

TEST(SpawnTest, KillEndsTheChildWithSigkill) {
    auto child = bc::proc::spawn({"sleep", "60"});
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(status->success());
}

TEST(SpawnTest, OnlyTheThreeStandardStreamsReachTheChild) {
    // Descriptors without close-on-exec, as a careless library would leave them.
    int leaky = ::open("/dev/null", O_RDONLY);
    int leaky_pipe[2];
    ASSERT_EQ(::pipe(leaky_pipe), 0);
    int highest = 0;
    // highest is the largest descriptor open after the leaky ones are opened.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    SpawnOptions options;
    options.in = Stdio::Pipe;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    // A second child alive at the same time must not see the first one's pipes.
    auto other = bc::proc::spawn({"sleep", "60"}, options);
    ASSERT_TRUE(other) << other.error();
    // The child's shell tests each descriptor from 0 to highest+16 in its own /proc entry. The
    // margin covers descriptors opened after the scan, such as the pipes of `other` and of this
    // child. The leaky descriptors are closed only after the spawn, so they were open when it
    // happened.
    const std::string script = "i=0; while [ $i -le " + std::to_string(highest + 16) +
                               " ]; do [ -e /proc/$$/fd/$i ] && printf '%s ' $i; i=$((i+1)); done";
    auto child = bc::proc::spawn({"/bin/sh", "-c", script}, options);
    ::close(leaky);
    ::close(leaky_pipe[0]);
    ::close(leaky_pipe[1]);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(read_all(child->stdout_fd()), "0 1 2 ");
    EXPECT_TRUE(child->wait()->success());
    other->kill();
    other->wait();
}

TEST(SpawnTest, FailuresNameTheSystemError) {
    TempDir dir;
    const fs::path not_executable = dir.path() / "plain.txt";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    struct Case {
        std::vector<std::string> argv;
        std::optional<fs::path> cwd;
        const char* error;
    };
    // The error text is the bare system message. A bare name not on the search path and an empty
    // program name both give ENOENT. A file written by ofstream has no execute bit, which gives
    // "Permission denied". A missing working folder fails even for an existing program.
    const Case cases[] = {
        {{(dir.path() / "missing").string()}, std::nullopt, "No such file or directory"},
        {{"brindle-no-such-program-anywhere"}, std::nullopt, "No such file or directory"},
        {{""}, std::nullopt, "No such file or directory"},
        {{not_executable.string()}, std::nullopt, "Permission denied"},
        {{"/bin/true"}, dir.path() / "no-folder", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SpawnOptions options;
        options.cwd = c.cwd;
        auto child = bc::proc::spawn(c.argv, options);
        ASSERT_FALSE(child) << c.argv[0];
        EXPECT_EQ(child.error(), c.error) << c.argv[0];
    }
    // An empty argument list is also refused.
    EXPECT_FALSE(bc::proc::spawn({}));
}

TEST(SpawnTest, BareNamesAreFoundOnTheChildsSearchPath) {
    TempDir dir;
    const fs::path tool = dir.path() / "brindle-test-tool";
    bc::test::write_script(tool, "echo found\n");
    SpawnOptions options;
    // The lookup uses the PATH given in options.env, not the test process's own: /nowhere is
    // skipped and the tool is found in the temporary folder.
    options.env = {{"PATH", "/nowhere:" + dir.path().string() + ":/usr/bin:/bin"}};
    options.out = Stdio::Pipe;
    auto child = bc::proc::spawn({"brindle-test-tool"}, options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(read_all(child->stdout_fd()), "found\n");
    EXPECT_TRUE(child->wait()->success());
}

TEST(SpawnTest, ChildSignalStateIsTheDefault) {
    // Ignoring SIGPIPE is common in servers; the child must not inherit it.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    SpawnOptions options;
    options.out = Stdio::Pipe;
    // The child reads its own /proc status; all-zero SigBlk and SigIgn masks mean nothing is
    // blocked or ignored, even though SIGPIPE is ignored in the parent during the spawn. SigBlk
    // comes first because that is its order in the file.
    auto child = bc::proc::spawn({"grep", "-E", "^(SigIgn|SigBlk)", "/proc/self/status"}, options);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(read_all(child->stdout_fd()),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    child->wait();
}

TEST(SpawnTest, ChildrenStartedFromManyThreadsAtOnceEachGetTheirOwnCommand) {
    // Children start one after the other on a stack they borrow in turn; each
    // must still get exactly its own arguments, environment, folder and pipes.
    TempDir dir;
    // 8 threads start 12 children each, 96 in all.
    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        fs::create_directory(dir.path() / std::to_string(t));
        // Each thread writes only to failures[t], so the vectors need no lock; failures are
        // reported after all joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string mine = std::to_string(t) + "-" + std::to_string(i);
                SpawnOptions options;
                options.env = {{"BRINDLE_MINE", mine}};
                options.cwd = dir.path() / std::to_string(t);
                options.out = Stdio::Pipe;
                // The child prints its positional argument, its environment variable and the last
                // part of its PWD; for t=2, i=5 the result is "2-5 2-5 2". The "sh" argument
                // becomes $0.
                auto child = bc::proc::spawn(
                    {"sh", "-c", "printf '%s %s %s' \"$1\" \"$BRINDLE_MINE\" \"${PWD##*/}\"", "sh",
                     mine},
                    options);
                if (!child) {
                    failures[t].push_back(mine + ": " + child.error());
                    continue;
                }
                const std::string got = read_all(child->stdout_fd());
                const std::string want = mine + " " + mine + " " + std::to_string(t);
                if (got != want) failures[t].push_back(mine + ": got \"" + got + "\"");
                if (!child->wait()->success()) failures[t].push_back(mine + ": failed");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& list : failures)
        for (const auto& failure : list) ADD_FAILURE() << failure;
}

TEST(SpawnTest, ChildDiesWithTheApplicationEvenWhenItsStarterThreadIsGone) {
    // We collect orphaned descendants, so the sleeper's end can be observed.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    SpawnOptions options;
    options.env = {{"BRINDLE_PROC_DEATH_HELPER", "1"}};
    options.out = Stdio::Pipe;
    auto exe = bc::proc::current_exe();
    ASSERT_TRUE(exe);
    auto helper = bc::proc::spawn({exe->string()}, options);
    ASSERT_TRUE(helper) << helper.error();
    // take_stdout hands the pipe's read end to the reader; the first line is the sleeper's pid.
    bc::proc::LineReader reader(helper->take_stdout());
    std::vector<std::string> lines;
    reader.read_batch(lines);
    ASSERT_FALSE(lines.empty());
    const pid_t sleeper = std::stoi(lines[0]);
    ASSERT_GT(sleeper, 0);

    // The thread that started it has ended; the sleeper must still run. A
    // death signal would reach it from the kernel unseen: time for it to land.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Signal 0 sends nothing and only checks that the process exists.
    EXPECT_EQ(::kill(sleeper, 0), 0);

    ASSERT_TRUE(helper->kill());
    EXPECT_EQ(helper->wait()->text(), "signal: 9 (SIGKILL)");
    int status = 0;
    pid_t reaped = 0;
    // Killing the helper must take the sleeper down too; this polls for up to 1000 × 10 ms = 10 s.
    for (int i = 0; i < 1000 && reaped == 0; ++i) {
        reaped = ::waitpid(sleeper, &status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the sleeper survived, it is killed and reaped here so it does not linger, and the
    // assertion below then fails.
    if (reaped == 0) {
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, &status, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(reaped, sleeper) << "the sleeper outlived its parent";
    EXPECT_EQ(ExitStatus::from_wait_status(status).text(), "signal: 9 (SIGKILL)");
}

TEST(RunToEndTest, CapturesBothStreamsAndTheStatus) {
    auto output = bc::proc::run_to_end({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->out, "out\n");
    EXPECT_EQ(output->err, "err\n");
    EXPECT_EQ(output->status.text(), "exit code: 7");
}

TEST(RunToEndTest, LargeOutputOnBothStreamsDoesNotStall) {
    // Far more than a pipe holds, on both streams at once.
    auto output = bc::proc::run_to_end(
        {"/bin/sh", "-c", "head -c 3000000 /dev/zero >&2 & head -c 3000000 /dev/zero; wait"});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->out.size(), 3000000u);
    EXPECT_EQ(output->err.size(), 3000000u);
    EXPECT_TRUE(output->status.success());
}

TEST(RunToEndTest, InputIsTheNullDeviceAndErrorsCanBeDropped) {
    bc::proc::RunOptions options;
    options.err = Stdio::Null;
    auto output =
        bc::proc::run_to_end({"/bin/sh", "-c", "cat; echo \"read:$?\"; echo err >&2"}, options);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->out, "read:0\n");
    EXPECT_EQ(output->err, "");
}

TEST(RunToEndTest, TimeoutKillsTheChild) {
    bc::proc::RunOptions options;
    options.timeout = std::chrono::milliseconds(200);
    auto started = std::chrono::steady_clock::now();
    auto output = bc::proc::run_to_end({"sleep", "30"}, options);
    ASSERT_FALSE(output);
    // The message names argv[0] and the limit in milliseconds. Ending well under 20 s, against a
    // sleep of 30, shows the child was killed.
    EXPECT_EQ(output.error(), "sleep did not end within 200 ms, so it was stopped.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(RunToEndTest, OutputOverTheLimitStopsTheProgram) {
    bc::proc::RunOptions options;
    // The limit of 1 << 20 = 1048576 bytes counts both streams together. Exactly 1048576 bytes on
    // stdout is accepted, while 524288 + 524289 = 1048577 is refused even though that program ends
    // on its own.
    options.max_output = 1 << 20;
    // Endless output on standard error: both streams count.
    auto flood = bc::proc::run_to_end({"/bin/sh", "-c", "yes >&2"}, options);
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error(), "/bin/sh wrote more than 1048576 bytes, so it was stopped.");
    // Up to the limit all is kept.
    auto exact = bc::proc::run_to_end({"/bin/sh", "-c", "head -c 1048576 /dev/zero"}, options);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->out.size(), 1u << 20);
    // One byte past it, the two streams together, from a program that ends.
    auto past = bc::proc::run_to_end(
        {"/bin/sh", "-c", "head -c 524288 /dev/zero; head -c 524289 /dev/zero >&2"}, options);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "/bin/sh wrote more than 1048576 bytes, so it was stopped.");
}

TEST(RunToEndTest, AProcessLeftHoldingThePipesDoesNotHoldUpTheRun) {
    // The program starts a sleeper that inherits one or both output pipes,
    // writes, and ends. The run ends with the program and keeps everything it
    // wrote, more than a pipe holds included; the time limit is only there so
    // that a run waiting for the pipes' end fails instead of hanging.
    struct Case {
        const char* holds;  // the sleeper's redirections
        const char* writes;
        std::size_t out_size;
        std::string err;
        const char* status;
    };
    // The first case leaves the sleeper holding stdout, the second stderr, the third both. The
    // third also writes 300000 bytes, more than a pipe holds.
    const Case cases[] = {
        {"2>/dev/null", "echo out; echo err >&2", 4, "err\n", "exit code: 0"},
        {">/dev/null", "echo out; echo err >&2", 4, "err\n", "exit code: 0"},
        {"", "head -c 300000 /dev/zero; echo err >&2; exit 3", 300000, "err\n", "exit code: 3"},
    };
    for (const Case& c : cases) {
        bc::test::TempDir folder;
        const fs::path pid_file = folder.path() / "sleeper";
        bc::proc::RunOptions options;
        options.timeout = std::chrono::seconds(30);
        // The argument after the script becomes $0, so the sleeper's pid is written to pid_file.
        auto output = bc::proc::run_to_end(
            {"/bin/sh", "-c",
             std::string("sleep 60 ") + c.holds + " & echo $! > \"$0\"; " + c.writes,
             pid_file.string()},
            options);
        // The sleeper is killed after the run so it does not live on for 60 s; an empty or
        // unreadable file gives 0 from atoi and is skipped.
        const pid_t sleeper = std::atoi(bc::test::read_all(pid_file).c_str());
        if (sleeper > 0) ::kill(sleeper, SIGKILL);
        ASSERT_TRUE(output) << c.holds << ": " << output.error();
        EXPECT_EQ(output->out.size(), c.out_size) << c.holds;
        EXPECT_EQ(output->err, c.err) << c.holds;
        EXPECT_EQ(output->status.text(), c.status) << c.holds;
    }
}

TEST(RunToEndTest, AProgramThatCannotStartIsAnError) {
    auto output = bc::proc::run_to_end({"/nonexistent/brindle"});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), "No such file or directory");
}
