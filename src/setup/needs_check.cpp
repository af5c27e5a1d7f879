/*
 * Turns the result of the prerequisite check into setup-page rows. With a report,
 * check_from_report reads its "needs" array and takes "supported" from the "system" entry. It then
 * picks the Windows or Unix groups by the report's system text, folds each group into one row, and
 * appends any other required need. Without a report, check_without_report only looks for git on
 * PATH and in home/.local/bin. The rows go out as JSON through setup_check_to_json, and all_found
 * is true only for a supported system whose rows were all found.
 */
#include "setup/needs_check.h"

#include <algorithm>

#include "setup/find_program.h"

namespace bc::setup {

// Each group becomes one row named by its label; any missing id in it marks the whole row missing.
const std::vector<NeedGroup> UNIX_NEED_GROUPS = {
    {"git", {"git"}},
    {"Background services", {"systemd-user", "cgroups-v2", "systemd-scope", "ss", "setsid"}},
    {"bash and Python", {"bash", "python3"}},
};

const std::vector<NeedGroup> WINDOWS_NEED_GROUPS = {
    {"Git for Windows", {"git-for-windows"}},
};

namespace {

constexpr std::string_view kNotFound = "Not found.";
constexpr std::string_view kClaudeRow = "Claude Code (preinstalled)";
constexpr std::string_view kClaudeDamaged =
    "Brindlecove's own copy of Claude Code is damaged. Reinstall the app.";

// A member of a need; a need that is not an object has none.
const Json* member(const Json& need, const char* key) {
    if (!need.is_object()) return nullptr;
    auto it = need.find(key);
    return it == need.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& need, const char* key) {
    const Json* value = member(need, key);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<bool> bool_member(const Json& need, const char* key) {
    const Json* value = member(need, key);
    if (value && value->is_boolean()) return value->get<bool>();
    return std::nullopt;
}

bool has_id(const Json& need, std::string_view id) {
    const std::string* text = text_member(need, "id");
    return text && *text == id;
}

const Json* first_with_id(const std::vector<const Json*>& needs, std::string_view id) {
    for (const Json* need : needs)
        if (has_id(*need, id)) return need;
    return nullptr;
}

// Only the boolean false marks a need of a group as missing.
bool is_missing(const Json& need) {
    // A found of true, a missing key or a non-boolean value all count as found.
    return bool_member(need, "found") == false;
}

// "too old (2.30.1).." -> "Too old (2.30.1)."; anything else gives "Not found.".
std::string git_how(const Json& need) {
    const std::string* detail = text_member(need, "detail");
    constexpr std::string_view kTooOld = "too old";
    if (!detail || detail->size() < kTooOld.size() || !detail->starts_with(kTooOld))
        return std::string(kNotFound);
    // Only the first letter is replaced, since the prefix is the lowercase "too old". All trailing
    // dots are dropped before one is added back, so a detail without a final dot gains one.
    std::string how = "T" + detail->substr(1);
    while (!how.empty() && how.back() == '.') how.pop_back();
    return how + ".";
}

// These two labels map to the ids that install_need_blocking accepts; no other group offers an
// install.
std::optional<std::string> git_install_id(std::string_view label) {
    if (label == "git") return "git";
    if (label == "Git for Windows") return "git-for-windows";
    return std::nullopt;
}

SetupNeed group_row(const NeedGroup& group, const std::vector<const Json*>& needs) {
    std::vector<const Json*> missing;
    for (std::string_view id : group.ids) {
        // Only the first entry with a given id counts; an id the report does not list is treated
        // as found.
        const Json* need = first_with_id(needs, id);
        if (need && is_missing(*need)) missing.push_back(need);
    }
    SetupNeed row{std::string(group.label), true, {}, std::nullopt};
    if (missing.empty()) return row;

    row.found = false;
    if (auto install = git_install_id(group.label)) {
        // The row's text comes from the group's first missing need: for the git rows the too-old
        // text or "Not found.", for others that need's fix, else it stays empty.
        row.how = git_how(*missing.front());
        row.install = std::move(install);
    } else if (const std::string* fix = text_member(*missing.front(), "fix")) {
        row.how = *fix;
    }
    return row;
}

}  // namespace

bool all_found(const SetupCheck& check) {
    // An unsupported system gives false even when every row is found; a supported system with no
    // rows gives true.
    return check.supported && std::all_of(check.needs.begin(), check.needs.end(),
                                          [](const SetupNeed& n) { return n.found; });
}

Json setup_need_to_json(const SetupNeed& need) {
    Json out = Json::object();
    out["name"] = need.name;
    out["found"] = need.found;
    out["how"] = need.how;
    // install is left out, not set to null, when there is nothing to install.
    if (need.install) out["install"] = *need.install;
    return out;
}

Json setup_check_to_json(const SetupCheck& check) {
    Json rows = Json::array();
    for (const SetupNeed& need : check.needs) rows.push_back(setup_need_to_json(need));
    Json out = Json::object();
    out["supported"] = check.supported;
    out["system"] = check.system;
    out["needs"] = std::move(rows);
    return out;
}

SetupCheck check_without_report(const std::optional<std::string>& path_list,
                                const std::optional<std::filesystem::path>& home,
                                const PlatformProfile& profile) {
    // Without a report only git is checked, and the system counts as supported.
    bool found = find_program(profile.git_program, path_list, home, profile.path_style).has_value();
    SetupNeed row{std::string(profile.git_row), found, {}, std::nullopt};
    if (!found) {
        row.how = kNotFound;
        row.install = std::string(profile.git_install_id);
    }
    return SetupCheck{true, std::string(profile.system), {std::move(row)}};
}

SetupCheck check_from_report(const Json& report, const PlatformProfile& profile) {
    std::vector<const Json*> needs;
    if (report.is_object()) {
        auto list = report.find("needs");
        if (list != report.end() && list->is_array())
            for (const Json& need : *list) needs.push_back(&need);
    }

    SetupCheck check{true, std::string(profile.system), {}};
    // supported stays true when the report has no system entry, and becomes false when that
    // entry's found is absent or not a boolean.
    if (const Json* system = first_with_id(needs, "system"))
        check.supported = bool_member(*system, "found").value_or(false);

    bool windows = false;
    if (report.is_object()) {
        auto system = report.find("system");
        // A system text starting with "win32" selects the Windows groups; anything else, including
        // a missing text, selects the Unix groups.
        windows = system != report.end() && system->is_string() &&
                  system->get_ref<const std::string&>().starts_with("win32");
    }
    const std::vector<NeedGroup>& groups = windows ? WINDOWS_NEED_GROUPS : UNIX_NEED_GROUPS;

    // A damaged bundled Claude Code is listed first, before the group rows.
    if (const Json* claude = first_with_id(needs, "claude"); claude && is_missing(*claude))
        check.needs.push_back({std::string(kClaudeRow), false, std::string(kClaudeDamaged), {}});

    for (const NeedGroup& group : groups) check.needs.push_back(group_row(group, needs));

    // Ids already shown by a group, plus system and claude, are left out of the extra rows.
    std::vector<std::string_view> known;
    for (const NeedGroup& group : groups)
        known.insert(known.end(), group.ids.begin(), group.ids.end());
    known.push_back("system");
    known.push_back("claude");

    for (const Json* need : needs) {
        // Only needs whose required is the boolean true are added; a need with neither label nor
        // id text shows an empty name.
        if (bool_member(*need, "required") != true) continue;
        const std::string* id_text = text_member(*need, "id");
        std::string id = id_text ? *id_text : std::string();
        if (std::find(known.begin(), known.end(), id) != known.end()) continue;
        const std::string* label = text_member(*need, "label");
        const std::string* fix = text_member(*need, "fix");
        // Unlike in the group rows, a found that is absent or not a boolean counts as missing
        // here.
        check.needs.push_back({label ? *label : id, bool_member(*need, "found").value_or(false),
                               fix ? *fix : std::string(), std::nullopt});
    }
    return check;
}

SetupCheck check_needs(const std::optional<Json>& report, const PlatformProfile& profile) {
    if (!report) {
        std::optional<std::filesystem::path> home;
        // The home folder comes from the variable the profile names, so each platform can use its
        // own.
        if (auto value = env_var(std::string(profile.home_variable).c_str())) home = *value;
        return check_without_report(env_var("PATH"), home, profile);
    }
    return check_from_report(*report, profile);
}

}  // namespace bc::setup
