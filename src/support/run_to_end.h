#pragma once
// Running a program to its end and collecting what it writes.
//
// Threads: may be called from any thread; it blocks until the program ends.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/result.h"

namespace bc::proc {

struct RunOptions {
    EnvVars env;
    std::optional<std::filesystem::path> cwd;
    Stdio err = Stdio::Pipe;  // Pipe: captured into Output::err
    // None: wait as long as the program runs. When it passes, the child is
    // killed and the run fails.
    std::optional<std::chrono::milliseconds> timeout;
    // None: keep all it writes. When both streams together pass it, the child
    // is killed and the run fails.
    std::optional<std::size_t> max_output;
};

struct Output {
    ExitStatus status = ExitStatus::exited(0);
    std::string out;
    std::string err;
};

// Runs a program to its end with standard input from the null device and its
// output captured (both streams are drained together, so neither can fill up
// and stall the child).
Result<Output> run_to_end(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace bc::proc
