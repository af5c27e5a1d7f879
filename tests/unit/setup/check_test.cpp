#include "setup/check.h"

#include <gtest/gtest.h>

namespace bc::setup {
namespace {

SetupNeed found(const char* name) {
    return {name, true, "", std::nullopt};
}
SetupNeed missing(const char* name, const char* how, std::optional<std::string> install = {}) {
    return {name, false, how, std::move(install)};
}

const SetupNeed kGit = found("git");
const SetupNeed kServices = found("Background services");
const SetupNeed kBash = found("bash and Python");
const SetupNeed kGitForWindows = found("Git for Windows");
const SetupNeed kClaude =
    missing("Claude Code (preinstalled)",
            "Brindlecove's own copy of Claude Code is damaged. Reinstall the app.");

struct ReportCase {
    const char* what;
    const char* report;
    bool supported;
    std::vector<SetupNeed> rows;
};

class CheckFromReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(CheckFromReportTest, FoldsTheReportIntoRows) {
    const ReportCase& c = GetParam();
    SetupCheck expected{c.supported, "Linux", c.rows};
    SetupCheck actual = check_from_report(Json::parse(c.report), kLinuxProfile);
    EXPECT_EQ(setup_check_to_json(actual), setup_check_to_json(expected)) << c.what;
}

const ReportCase kReportCases[] = {
    // Shapes that carry no needs.
    {"not an object", R"([{"id":"git","found":false}])", true, {kGit, kServices, kBash}},
    {"no needs member", R"({"system":"linux"})", true, {kGit, kServices, kBash}},
    {"needs not a list", R"({"needs":{"id":"git","found":false}})", true, {kGit, kServices, kBash}},
    {"elements that are not objects", R"({"needs":[1,"git",null,["git"],{"id":"bash","found":false}]})",
     true, {kGit, kServices, missing("bash and Python", "")}},

    // The table follows the report's "system".
    {"win32 without needs", R"({"system":"win32","needs":[]})", true, {kGitForWindows}},
    {"text beginning with win32", R"({"system":"win32-x64"})", true, {kGitForWindows}},
    {"Win32 is not win32", R"({"system":"Win32"})", true, {kGit, kServices, kBash}},
    {"shorter than win32", R"({"system":"win3"})", true, {kGit, kServices, kBash}},
    {"system not a text", R"({"system":["win32"]})", true, {kGit, kServices, kBash}},

    // The first "system" need decides `supported`; anything but a boolean is false.
    {"system found false", R"({"needs":[{"id":"system","found":false}]})", false, {kGit, kServices, kBash}},
    {"system without found", R"({"needs":[{"id":"system"}]})", false, {kGit, kServices, kBash}},
    {"system found as text", R"({"needs":[{"id":"system","found":"true"}]})", false,
     {kGit, kServices, kBash}},
    {"only the first system need counts",
     R"({"needs":[{"id":"system","found":true},{"id":"system","found":false}]})", true,
     {kGit, kServices, kBash}},
    {"only the first system need counts, false first",
     R"({"needs":[{"id":"system","found":false},{"id":"system","found":true}]})", false,
     {kGit, kServices, kBash}},

    // Git rows: "too old" details, install ids.
    {"git too old, two periods", R"({"needs":[{"id":"git","found":false,"detail":"too old (2.20.1).."}]})",
     true, {missing("git", "Too old (2.20.1).", "git"), kServices, kBash}},
    {"git too old without a period", R"({"needs":[{"id":"git","found":false,"detail":"too old"}]})", true,
     {missing("git", "Too old.", "git"), kServices, kBash}},
    {"detail compared case-sensitively",
     R"({"needs":[{"id":"git","found":false,"detail":"Too old (2.1)"}]})", true,
     {
    missing("git", "Not found.", "git"), kServices, kBash
}
}
,
    {"detail shorter than too old",
     R"({"needs":[{"id":"git","found":false,"detail":"too ol"}]})",
     true,
     {missing("git", "Not found.", "git"), kServices, kBash}},
    {"detail not a text, fix ignored on a Git row",
     R"({"needs":[{"id":"git","found":false,"detail":7,"fix":"apt install git"}]})",
     true,
     {missing("git", "Not found.", "git"), kServices, kBash}},
    {"Git for Windows missing",
     R"({"system":"win32","needs":[{"id":"git-for-windows","found":false}]})",
     true,
     {missing("Git for Windows", "Not found.", "git-for-windows")}},

    // Other groups: table order decides which fix is shown.
    {"earlier table id wins",
     R"({"needs":[{"id":"ss","found":false,"fix":"ss fix"},{"id":"systemd-scope","found":false,"fix":"scope fix"}]})",
     true,
     {kGit, missing("Background services", "scope fix"), kBash}},
    {"found given as text counts as met",
     R"({"needs":[{"id":"bash","found":"false"}]})",
     true,
     {kGit, kServices, kBash}},
    {"later need with the same id is never read",
     R"({"needs":[{"id":"bash","found":true},{"id":"bash","found":false,"fix":"x"}]})",
     true,
     {kGit, kServices, kBash}},
    {"fix that is not a text",
     R"({"needs":[{"id":"python3","found":false,"fix":["x"]}]})",
     true,
     {kGit, kServices, missing("bash and Python", "")}},
    {"id that is not a text matches nothing",
     R"({"needs":[{"id":["git"],"found":false}]})",
     true,
     {kGit, kServices, kBash}},

    // The preinstalled tool.
    {"claude damaged goes first, never a required row",
     R"({"needs":[{"id":"git","found":false},{"id":"claude","found":false,"required":true},{"id":"system","found":true,"required":true}]})",
     true,
     {kClaude, missing("git", "Not found.", "git"), kServices, kBash}},
    {"claude without found adds nothing",
     R"({"needs":[{"id":"claude"}]})",
     true,
     {kGit, kServices, kBash}},
    {"only the first claude need counts",
     R"({"needs":[{"id":"claude","found":true},{"id":"claude","found":false}]})",
     true,
     {kGit, kServices, kBash}},

    // Required needs outside the table.
    {"on a Windows report git is outside the table",
     R"({"system":"win32","needs":[{"id":"git","found":false,"required":true,"label":"Git","fix":"Get [git](https://git-scm.com)."}]})",
     true,
     {kGitForWindows, missing("Git", "Get [git](https://git-scm.com).")}},
    {"known ids of the chosen table give no row",
     R"({"needs":[{"id":"bash","found":false,"required":true}]})",
     true,
     {kGit, kServices, missing("bash and Python", "")}},
    {"neither id nor label, no found",
     R"({"needs":[{"required":true}]})",
     true,
     {kGit, kServices, kBash, missing("", "")}},
    {"found true still gives a row; name falls back to the id",
     R"({"needs":[{"id":"node","found":true,"required":true,"label":5}]})",
     true,
     {kGit, kServices, kBash, found("node")}},
    {"required must be the boolean true",
     R"({"needs":[{"id":"node","required":"true"},{"id":"npm","required":1}]})",
     true,
     {kGit, kServices, kBash}},
    {"two needs with one id give two rows, in report order",
     R"({"needs":[{"id":"x","required":true,"label":"first","found":"yes"},{"id":"x","required":true,"label":"second","found":true}]})",
     true,
     {kGit, kServices, kBash, missing("first", ""), found("second")}},
    {"an id that is not a text counts as the empty id",
     R"({"needs":[{"id":3,"required":true,"label":"Three","found":false,"fix":"fix it"}]})",
     true,
     {kGit, kServices, kBash, missing("Three", "fix it")}},
};

INSTANTIATE_TEST_SUITE_P(Reports, CheckFromReportTest, ::testing::ValuesIn(kReportCases));

TEST(CheckFromReportTest, SystemComesFromTheProfileNeverFromTheReport) {
    Json report = Json::parse(R"({"system":"win32","needs":[]})");
    EXPECT_EQ(check_from_report(report, kLinuxProfile).system, "Linux");
    EXPECT_EQ(check_from_report(report, kWindowsProfile).system, "Windows");
}

TEST(SetupJsonTest, KeysInByteOrderAndNoInstallWhenAbsent) {
    SetupCheck check{
        false, "Linux", {missing("git", "Not found.", "git"), found("bash and Python")}};
    EXPECT_EQ(
        setup_check_to_json(check).dump(),
        R"({"needs":[{"found":false,"how":"Not found.","install":"git","name":"git"},)"
        R"({"found":true,"how":"","name":"bash and Python"}],"supported":false,"system":"Linux"})");
    EXPECT_FALSE(setup_need_to_json(missing("Background services", "fix")).contains("install"));
}

TEST(SetupJsonTest, AllFoundNeedsSupportAndEveryRow) {
    EXPECT_TRUE(all_found({true, "Linux", {kGit, kBash}}));
    EXPECT_TRUE(all_found({true, "Linux", {}}));
    EXPECT_FALSE(all_found({false, "Linux", {kGit}}));
    EXPECT_FALSE(all_found({true, "Linux", {kGit, missing("x", "")}}));
}

}  // namespace
}  // namespace bc::setup
