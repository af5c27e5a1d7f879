#pragma once
// How the Brindlecove service program is run, and its "check" "--json"
// report.
//
// Packaged layout: the program "brindlecove" beside our own executable and
// its application files in runtime/ of the resource folder (runtime/dist/
// index.html must be there). Development layout: node runs server/start.ts
// in a source tree (BRINDLECOVE_DEV_SOURCE, else the source root fixed when
// this program was built), with BRINDLECOVE_DEV_NODE naming node.
//
// Threads: resolve_runtime_command runs once at start-up; run_runtime_check
// blocks its caller (the start gate) for as long as the check program runs
// and touches no shared state.
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace bc::shell {

struct RuntimeCommand {
    std::filesystem::path program;
    std::vector<std::string> args;  // before the mode arguments
    std::optional<std::filesystem::path> cwd;
    std::optional<std::filesystem::path> app_dir;  // handed on as BRINDLECOVE_APP_DIR
    bool packaged = false;

    bool operator==(const RuntimeCommand&) const = default;
};

#ifdef _WIN32
inline constexpr const char* kServiceProgramName = "brindlecove.exe";
#else
inline constexpr const char* kServiceProgramName = "brindlecove";
#endif

// Reads an environment variable: none when it is unset (an empty value is a
// value).
using EnvGetter = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

// The packaged command when every packaged file is in place, else the
// development command; never fails and never reports why it fell back.
// `executable` is the running program's path (none when it cannot be told).
RuntimeCommand resolve_runtime_command(const std::optional<std::filesystem::path>& resource_dir,
                                       const std::optional<std::filesystem::path>& executable,
                                       const EnvGetter& env);
// The same for this process: its own executable and environment.
RuntimeCommand resolve_runtime_command(const std::optional<std::filesystem::path>& resource_dir);

RuntimeCommand dev_runtime_command(const EnvGetter& env);

// Runs the packaged program with "check" "--json" (standard input from the
// null device, standard error dropped, BRINDLECOVE_CONFIG_DIR and, when the
// command has one, BRINDLECOVE_APP_DIR added to our environment) and gives
// its standard output read as exactly one JSON value, with nothing but JSON
// white space around it. Its exit status is not looked at. Nothing for a
// development command (no process is started), a program that cannot be
// started, output that is not one JSON value, output (both streams) over
// kRuntimeCheckOutputLimit, or a program still running after `limit`; either
// limit stops the program. `out_of_time`, when given, says whether the time
// limit ran out.
inline constexpr std::size_t kRuntimeCheckOutputLimit = 4u << 20;
inline constexpr std::chrono::seconds kRuntimeCheckLimit{60};
std::optional<nlohmann::json> run_runtime_check(
    const RuntimeCommand& command, const std::filesystem::path& config_dir,
    bool* out_of_time = nullptr,
    std::chrono::milliseconds limit = std::chrono::milliseconds(kRuntimeCheckLimit));

}  // namespace bc::shell
