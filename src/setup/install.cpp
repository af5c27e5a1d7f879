/*
 * Serves the setup page's install command. install_need checks the call's "id" on an async task,
 * clears the progress text, and hands the install to a blocking-pool task that resolves or rejects
 * the shared invocation itself. install_need_blocking dispatches on the id to either the Git for
 * Windows install or a Linux install. The Linux install runs pkexec with the first known package
 * manager found in fixed folders. The folder list for that search is a process-wide string, which
 * set_program_folders replaces.
 */
#include "setup/install.h"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "framework/bridge.h"
#include "setup/find_program.h"
#include "setup/git_for_windows.h"
#include "setup/progress.h"
#include "support/run_to_end.h"
#include "support/search_path.h"
#include "support/utf8.h"

namespace bc::setup {

namespace {
// A function-local static, so its starting value is in place on first use regardless of the order
// in which static objects are built.
std::string& chosen_program_folders() {
    static std::string folders(kSystemProgramFolders);
    return folders;
}
}  // namespace

std::string program_folders() {
    return chosen_program_folders();
}
void set_program_folders(std::string folders) {
    chosen_program_folders() = std::move(folders);
}

namespace {

struct PackageManager {
    std::string_view program;
    std::array<std::string_view, 3> args;
};

// Tried in this order and the first one found wins: a system with both apt-get and dnf uses
// apt-get.
constexpr std::array<PackageManager, 4> kPackageManagers{{
    {"apt-get", {"install", "-y", "git"}},
    {"dnf", {"install", "-y", "git"}},
    {"pacman", {"-S", "--noconfirm", "git"}},
    {"zypper", {"-n", "install", "git"}},
}};

constexpr std::string_view kNoPkexec =
    "This computer cannot ask for its password here. Install git with your package manager, "
    "then check again.";
constexpr std::string_view kNoPackageManager =
    "No package manager Brindlecove knows. Install git with yours, then check again.";
constexpr std::string_view kCancelled = "The install was cancelled.";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The last line of a program's error output, trimmed; nothing when it holds
// only white space.
std::optional<std::string> last_error_line(std::string_view bytes) {
    // Invalid UTF-8 is replaced first, so the failure message handed back is valid text.
    std::string text = utf8::replace_invalid(bytes);
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    if (begin == end) return std::nullopt;
    std::string_view trimmed(text.data() + begin, end - begin);
    // The part after the last newline of the trimmed text is the last line: "warn\nE: locked\n"
    // trims to "warn\nE: locked" and gives "E: locked".
    std::size_t feed = trimmed.rfind('\n');
    std::string_view line = feed == std::string_view::npos ? trimmed : trimmed.substr(feed + 1);
    return std::string(line);
}

}  // namespace

void install_need(fw::App& app, fw::Invocation call, std::string_view program_folders) {
    // The invocation moves into a shared_ptr so both tasks can hold it; the App is captured by
    // pointer and must outlive them.
    auto shared = std::make_shared<fw::Invocation>(std::move(call));
    fw::App* owner = &app;
    app.spawn([owner, shared, folders = std::string(program_folders)] {
        const fw::Json& args = shared->args;
        // An args value that is not an object is treated like one without id.
        auto id = args.is_object() ? args.find("id") : args.end();
        if (id == args.end()) {
            shared->reject(fw::invalid_args_text("id", "install_need", "missing required key id"));
            return;
        }
        if (!id->is_string()) {
            shared->reject(fw::invalid_args_text(
                "id", "install_need",
                "invalid type: " + std::string(id->type_name()) + ", expected a string"));
            return;
        }
        std::string text = id->get<std::string>();
        set_install_progress({});
        // The task ends here; the blocking work answers the page itself, so
        // no worker of the runtime waits for an install.
        owner->spawn_blocking([shared, folders, text = std::move(text)] {
            Result<> result;
            // Every exception becomes a rejection, so the call is always answered.
            try {
                result = install_need_blocking(text, folders);
            } catch (const std::exception& error) {
                result = fail(std::string("The install ended abnormally (") + error.what() + ").");
            } catch (...) {
                result = fail("The install ended abnormally.");
            }
            if (result)
                shared->resolve(nullptr);
            else
                shared->reject(result.error());
        });
    });
}

Result<> install_need_blocking(const std::string& id, std::string_view program_folders) {
    if (id == "git") return install_git_with_package_manager(program_folders);
    if (id == "git-for-windows") return install_git_for_windows();
    return fail("Brindlecove cannot install " + id + ".");
}

Result<> install_git_with_package_manager(std::string_view folders) {
    // The folders form one colon-separated list, split in Unix style whatever the platform.
    const std::optional<std::string> search{std::string(folders)};
    const auto pkexec = find_program("pkexec", search, std::nullopt, proc::PathListStyle::Unix);
    if (!pkexec) return fail(std::string(kNoPkexec));

    const PackageManager* manager = nullptr;
    std::optional<std::filesystem::path> manager_path;
    for (const PackageManager& candidate : kPackageManagers) {
        manager_path =
            find_program(candidate.program, search, std::nullopt, proc::PathListStyle::Unix);
        if (manager_path) {
            manager = &candidate;
            break;
        }
    }
    if (!manager) return fail(std::string(kNoPackageManager));

    set_install_progress("Installing git (asks for this computer's password)");

    // Only absolute paths from the system folders and the manager's own
    // arguments reach the command line: pkexec runs what it is given as
    // root, so neither PATH nor anything from the page may choose it.
    std::vector<std::string> argv{pkexec->string(), manager_path->string()};
    for (std::string_view arg : manager->args) argv.emplace_back(arg);
    // run_to_end waits for the command and collects its error output, whose last line becomes the
    // failure text.
    Result<proc::Output> output = proc::run_to_end(argv);
    if (!output) return fail(output.error());
    if (output->status.success()) return {};
    if (auto line = last_error_line(output->err)) return fail(std::move(*line));
    // A failed exit with nothing on the error stream is reported as a cancelled install.
    return fail(std::string(kCancelled));
}

}  // namespace bc::setup
