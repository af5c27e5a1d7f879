#include "shell/runtime_command.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "support/run_to_end.h"
#include "support/strict_json.h"

#ifndef BRINDLE_DEV_SOURCE_ROOT
#error "BRINDLE_DEV_SOURCE_ROOT must name the source root for development runs"
#endif

namespace bc::shell {

namespace {

// A regular file, links followed (a folder or a dangling link is not).
bool is_plain_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

RuntimeCommand dev_runtime_command(const EnvGetter& env) {
    RuntimeCommand command;
    auto source = env("BRINDLECOVE_DEV_SOURCE");
    command.program = env("BRINDLECOVE_DEV_NODE").value_or("node");
    command.args = {"--disable-warning=ExperimentalWarning", "server/start.ts"};
    command.cwd =
        source ? std::filesystem::path(*source) : std::filesystem::path(BRINDLE_DEV_SOURCE_ROOT);
    command.packaged = false;
    return command;
}

RuntimeCommand resolve_runtime_command(const std::optional<std::filesystem::path>& resource_dir,
                                       const std::optional<std::filesystem::path>& executable,
                                       const EnvGetter& env) {
    if (env("BRINDLECOVE_DEV_SOURCE")) return dev_runtime_command(env);
    if (!executable || !executable->has_parent_path() || !resource_dir) {
        return dev_runtime_command(env);
    }
    std::filesystem::path program = executable->parent_path() / kServiceProgramName;
    std::filesystem::path app_dir = *resource_dir / "runtime";
    if (!is_plain_file(program) || !is_plain_file(app_dir / "dist" / "index.html")) {
        return dev_runtime_command(env);
    }
    RuntimeCommand command;
    command.program = std::move(program);
    command.app_dir = std::move(app_dir);
    command.packaged = true;
    return command;
}

RuntimeCommand resolve_runtime_command(const std::optional<std::filesystem::path>& resource_dir) {
    return resolve_runtime_command(resource_dir, proc::current_exe(), process_env);
}

std::optional<nlohmann::json> run_runtime_check(const RuntimeCommand& command,
                                                const std::filesystem::path& config_dir,
                                                bool* out_of_time,
                                                std::chrono::milliseconds limit) {
    if (out_of_time) *out_of_time = false;
    if (!command.packaged) return std::nullopt;
    proc::RunOptions options;
    options.env.emplace_back("BRINDLECOVE_CONFIG_DIR", config_dir.string());
    if (command.app_dir) options.env.emplace_back("BRINDLECOVE_APP_DIR", command.app_dir->string());
    options.err = proc::Stdio::Null;
    // A check that never stops writing would take all our memory; one that
    // writes more than any report can be gives no report.
    options.max_output = kRuntimeCheckOutputLimit;
    // A check that hangs would hold the start gate, and every later start
    // that joins it, for good.
    options.timeout = limit;
    const auto began = std::chrono::steady_clock::now();
    auto output = proc::run_to_end({command.program.string(), "check", "--json"}, options);
    if (!output) {
        if (out_of_time) *out_of_time = std::chrono::steady_clock::now() - began >= limit;
        return std::nullopt;
    }
    const std::string& text = output->out;
    // The JSON reader would pass over a byte-order mark; here only white space
    // may stand around the value.
    if (std::string_view(text).starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto value = json::parse_bounded(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace bc::shell
