/*
 * Builds the report of what the machine provides by probing the real system: executables on PATH,
 * the systemd user manager's private socket, the filesystem type of /sys/fs/cgroup and
 * systemd-run. Each probe result becomes one need object with the same six keys. check_report then
 * applies the requested overrides, found first and missing last, so an id named in both lists ends
 * up missing.
 */
#include "check.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace standin {

namespace {

// Compared with the f_type that statfs reports for /sys/fs/cgroup.
constexpr long kCgroup2Magic = 0x63677270;

std::optional<std::string> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string list = path;
    std::size_t start = 0;
    // Walks PATH one entry at a time and skips empty entries instead of treating them as the
    // current folder; the first regular, executable file wins. For example, PATH "/a::/b" checks
    // /a/name, skips the empty entry, then checks /b/name.
    for (;;) {
        std::size_t colon = list.find(':', start);
        // When colon is npos, colon - start is still huge, so substr takes the rest of the string
        // as the last folder.
        std::string folder = list.substr(start, colon - start);
        if (!folder.empty()) {
            std::string candidate = folder + "/" + name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

// The systemd user manager listens on its private socket in the runtime folder.
bool user_manager_running() {
    std::string runtime;
    // An unset or empty XDG_RUNTIME_DIR falls back to /run/user/<uid>; only a socket at
    // systemd/private counts, and a plain file there does not.
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
        runtime = dir;
    } else {
        runtime = "/run/user/" + std::to_string(::getuid());
    }
    struct stat st {};
    return ::stat((runtime + "/systemd/private").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool unified_cgroups() {
    struct statfs fs {};
    return ::statfs("/sys/fs/cgroup", &fs) == 0 && static_cast<long>(fs.f_type) == kCgroup2Magic;
}

nlohmann::json need(const std::string& id, const std::string& label, bool found,
                    const std::string& fix, const std::string& detail) {
    return {{"id", id},         {"label", label}, {"found", found},
            {"required", true}, {"fix", fix},     {"detail", detail}};
}

nlohmann::json program_need(const std::string& id, const std::string& label,
                            const std::string& fix) {
    auto where = on_path(id);
    return need(id, label, where.has_value(), fix,
                where ? "found at " + *where : "not found on the search path");
}

}  // namespace

nlohmann::json check_report(const std::vector<std::string>& missing,
                            const std::vector<std::string>& found) {
    const bool manager = user_manager_running();
    const bool cgroups = unified_cgroups();
    const auto systemd_run = on_path("systemd-run");

    nlohmann::json needs = nlohmann::json::array();
    needs.push_back(need("system", "Linux", true, "Brindlecove runs on Linux.", "linux"));
    needs.push_back(program_need(
        "git", "git",
        "Install git with your package manager ([how](https://git-scm.com/download/linux))."));
    needs.push_back(need("systemd-user", "systemd user manager", manager,
                         "Log in through a session that starts the systemd user manager.",
                         manager ? "running" : "no user manager socket"));
    needs.push_back(need("cgroups-v2", "control groups v2", cgroups,
                         "Boot with the unified control-group hierarchy (cgroups v2).",
                         cgroups ? "/sys/fs/cgroup is cgroup2" : "/sys/fs/cgroup is not cgroup2"));
    // Scopes need both a running user manager and systemd-run on PATH.
    needs.push_back(need("systemd-scope", "systemd scopes", manager && systemd_run.has_value(),
                         "Install systemd-run and start the systemd user manager.",
                         systemd_run ? "systemd-run at " + *systemd_run : "no systemd-run"));
    needs.push_back(program_need("ss", "ss", "Install iproute2 (it provides ss)."));
    needs.push_back(program_need("setsid", "setsid", "Install util-linux (it provides setsid)."));
    needs.push_back(program_need("bash", "bash", "Install bash."));
    needs.push_back(program_need("python3", "Python 3", "Install Python 3."));

    // Overrides come after the probes, so a requested result always replaces what was probed;
    // "all" marks every need in the table as found.
    const bool all_found = std::find(found.begin(), found.end(), "all") != found.end();
    for (nlohmann::json& n : needs) {
        if (all_found || std::find(found.begin(), found.end(), n["id"]) != found.end()) {
            n["found"] = true;
            n["detail"] = "reported found on request";
        }
    }
    // Missing is applied last and wins over found; an id that is not in the table is appended as a
    // new required need, with the id as its label.
    for (const std::string& id : missing) {
        auto it = std::find_if(needs.begin(), needs.end(),
                               [&](const nlohmann::json& n) { return n["id"] == id; });
        if (it != needs.end()) {
            (*it)["found"] = false;
            (*it)["detail"] = "reported missing on request";
        } else {
            needs.push_back(need(id, id, false,
                                 "The stand-in was told to report this need missing.",
                                 "reported missing on request"));
        }
    }
    return {{"system", "linux"}, {"needs", needs}};
}

}  // namespace standin
