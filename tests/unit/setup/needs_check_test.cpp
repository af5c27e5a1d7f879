/*
 * Tests `check_from_report`, which folds a JSON needs report into a `SetupCheck`, and also the
 * JSON output and `all_found`. `found` and `missing` build expected rows. Each parameter case
 * pairs a report text with the expected supported flag and rows. Results are compared through
 * `setup_check_to_json`, so row order and the optional install id both matter. The row table
 * follows the report's system text, while the check's system name follows the profile passed in.
 */
#include "setup/needs_check.h"

#include <gtest/gtest.h>

namespace bc::setup {
namespace {

// A met row: empty how and no install id.
SetupNeed found(const char* name) {
    return {name, true, "", std::nullopt};
}
// A row that is not met; only Git rows pass an install id.
SetupNeed missing(const char* name, const char* how, std::optional<std::string> install = {}) {
    return {name, false, how, std::move(install)};
}

// The rows as they read when everything is met, plus the fixed row added when the preinstalled
// tool reports damage.
const SetupNeed kGit = found("git");
const SetupNeed kServices = found("Background services");
const SetupNeed kBash = found("bash and Python");
const SetupNeed kGitForWindows = found("Git for Windows");
const SetupNeed kClaude =
    missing("Claude Code (preinstalled)",
            "Brindlecove's own copy of Claude Code is damaged. Reinstall the app.");

// `what` labels a failing case, and `report` is the raw JSON text handed to the parser.
struct ReportCase {
    const char* what;
    const char* report;
    bool supported;
    std::vector<SetupNeed> rows;
};

class CheckFromReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(CheckFromReportTest, FoldsTheReportIntoRows) {
    const ReportCase& c = GetParam();
    // The expected system is always "Linux", since every case passes `kLinuxProfile` whatever the
    // report says.
    SetupCheck expected{c.supported, "Linux", c.rows};
    SetupCheck actual = check_from_report(Json::parse(c.report), kLinuxProfile);
    EXPECT_EQ(setup_check_to_json(actual), setup_check_to_json(expected)) << c.what;
}

// The default rows are git, Background services, then bash and Python; a system beginning with the
// case-sensitive "win32" gives the single Git for Windows row instead. A table row is missing only
// when its first matching need has found exactly false. A first system need without found true
// makes the check unsupported. A missing git row reads "Too old" plus the rest of the detail,
// ending in exactly one period, or "Not found.", ignoring fix. Other rows show their fix text or
// "". A damaged preinstalled tool adds a leading row. Required needs outside the table append rows
// in report order.
const ReportCase kReportCases[] = {
    // Shapes that carry no needs.
    {"not an object", R"j([{"id":"git","found":false}])j", true, {kGit, kServices, kBash}},
    {"no needs member", R"j({"system":"linux"})j", true, {kGit, kServices, kBash}},
    {"needs not a list",
     R"j({"needs":{"id":"git","found":false}})j",
     true,
     {kGit, kServices, kBash}},
    {"elements that are not objects",
     R"j({"needs":[1,"git",null,["git"],{"id":"bash","found":false}]})j",
     true,
     {kGit, kServices, missing("bash and Python", "")}},

    // The table follows the report's "system".
    {"win32 without needs", R"j({"system":"win32","needs":[]})j", true, {kGitForWindows}},
    {"text beginning with win32", R"j({"system":"win32-x64"})j", true, {kGitForWindows}},
    {"Win32 is not win32", R"j({"system":"Win32"})j", true, {kGit, kServices, kBash}},
    {"shorter than win32", R"j({"system":"win3"})j", true, {kGit, kServices, kBash}},
    {"system not a text", R"j({"system":["win32"]})j", true, {kGit, kServices, kBash}},

    // The first "system" need decides `supported`; anything but a boolean is false.
    {"system found false",
     R"j({"needs":[{"id":"system","found":false}]})j",
     false,
     {kGit, kServices, kBash}},
    {"system without found", R"j({"needs":[{"id":"system"}]})j", false, {kGit, kServices, kBash}},
    {"system found as text",
     R"j({"needs":[{"id":"system","found":"true"}]})j",
     false,
     {kGit, kServices, kBash}},
    {"only the first system need counts",
     R"j({"needs":[{"id":"system","found":true},{"id":"system","found":false}]})j",
     true,
     {kGit, kServices, kBash}},
    {"only the first system need counts, false first",
     R"j({"needs":[{"id":"system","found":false},{"id":"system","found":true}]})j",
     false,
     {kGit, kServices, kBash}},

    // Git rows: "too old" details, install ids.
    {"git too old, two periods",
     R"j({"needs":[{"id":"git","found":false,"detail":"too old (2.20.1).."}]})j",
     true,
     {missing("git", "Too old (2.20.1).", "git"), kServices, kBash}},
    {"git too old without a period",
     R"j({"needs":[{"id":"git","found":false,"detail":"too old"}]})j",
     true,
     {missing("git", "Too old.", "git"), kServices, kBash}},
    {"detail compared case-sensitively",
     R"j({"needs":[{"id":"git","found":false,"detail":"Too old (2.1)"}]})j",
     true,
     {missing("git", "Not found.", "git"), kServices, kBash}},
    {"detail shorter than too old",
     R"j({"needs":[{"id":"git","found":false,"detail":"too ol"}]})j",
     true,
     {missing("git", "Not found.", "git"), kServices, kBash}},
    {"detail not a text, fix ignored on a Git row",
     R"j({"needs":[{"id":"git","found":false,"detail":7,"fix":"apt install git"}]})j",
     true,
     {missing("git", "Not found.", "git"), kServices, kBash}},
    {"Git for Windows missing",
     R"j({"system":"win32","needs":[{"id":"git-for-windows","found":false}]})j",
     true,
     {missing("Git for Windows", "Not found.", "git-for-windows")}},

    // Other groups: table order decides which fix is shown.
    {"earlier table id wins",
     R"j({"needs":[{"id":"ss","found":false,"fix":"ss fix"},{"id":"systemd-scope","found":false,"fix":"scope fix"}]})j",
     true,
     {kGit, missing("Background services", "scope fix"), kBash}},
    {"found given as text counts as met",
     R"j({"needs":[{"id":"bash","found":"false"}]})j",
     true,
     {kGit, kServices, kBash}},
    {"later need with the same id is never read",
     R"j({"needs":[{"id":"bash","found":true},{"id":"bash","found":false,"fix":"x"}]})j",
     true,
     {kGit, kServices, kBash}},
    {"fix that is not a text",
     R"j({"needs":[{"id":"python3","found":false,"fix":["x"]}]})j",
     true,
     {kGit, kServices, missing("bash and Python", "")}},
    {"id that is not a text matches nothing",
     R"j({"needs":[{"id":["git"],"found":false}]})j",
     true,
     {kGit, kServices, kBash}},

    // The preinstalled tool.
    {"claude damaged goes first, never a required row",
     R"j({"needs":[{"id":"git","found":false},{"id":"claude","found":false,"required":true},{"id":"system","found":true,"required":true}]})j",
     true,
     {kClaude, missing("git", "Not found.", "git"), kServices, kBash}},
    {"claude without found adds nothing",
     R"j({"needs":[{"id":"claude"}]})j",
     true,
     {kGit, kServices, kBash}},
    {"only the first claude need counts",
     R"j({"needs":[{"id":"claude","found":true},{"id":"claude","found":false}]})j",
     true,
     {kGit, kServices, kBash}},

    // Required needs outside the table.
    {"on a Windows report git is outside the table",
     R"j({"system":"win32","needs":[{"id":"git","found":false,"required":true,"label":"Git","fix":"Get [git](https://git-scm.com)."}]})j",
     true,
     {kGitForWindows, missing("Git", "Get [git](https://git-scm.com).")}},
    {"known ids of the chosen table give no row",
     R"j({"needs":[{"id":"bash","found":false,"required":true}]})j",
     true,
     {kGit, kServices, missing("bash and Python", "")}},
    {"neither id nor label, no found",
     R"j({"needs":[{"required":true}]})j",
     true,
     {kGit, kServices, kBash, missing("", "")}},
    {"found true still gives a row; name falls back to the id",
     R"j({"needs":[{"id":"node","found":true,"required":true,"label":5}]})j",
     true,
     {kGit, kServices, kBash, found("node")}},
    {"required must be the boolean true",
     R"j({"needs":[{"id":"node","required":"true"},{"id":"npm","required":1}]})j",
     true,
     {kGit, kServices, kBash}},
    {"two needs with one id give two rows, in report order",
     R"j({"needs":[{"id":"x","required":true,"label":"first","found":"yes"},{"id":"x","required":true,"label":"second","found":true}]})j",
     true,
     {kGit, kServices, kBash, missing("first", ""), found("second")}},
    {"an id that is not a text counts as the empty id",
     R"j({"needs":[{"id":3,"required":true,"label":"Three","found":false,"fix":"fix it"}]})j",
     true,
     {kGit, kServices, kBash, missing("Three", "fix it")}},
};

// Runs the parameterized test once for each entry of `kReportCases`.
INSTANTIATE_TEST_SUITE_P(Reports, CheckFromReportTest, ::testing::ValuesIn(kReportCases));

// The report claims win32, yet the system name follows each profile.
TEST(CheckFromReportTest, SystemComesFromTheProfileNeverFromTheReport) {
    Json report = Json::parse(R"j({"system":"win32","needs":[]})j");
    EXPECT_EQ(check_from_report(report, kLinuxProfile).system, "Linux");
    EXPECT_EQ(check_from_report(report, kWindowsProfile).system, "Windows");
}

// `dump` writes keys in byte order: found, how, install, name within a row, then needs, supported,
// system. An absent install id is left out rather than written as null.
TEST(SetupJsonTest, KeysInByteOrderAndNoInstallWhenAbsent) {
    SetupCheck check{
        false, "Linux", {missing("git", "Not found.", "git"), found("bash and Python")}};
    EXPECT_EQ(
        setup_check_to_json(check).dump(),
        R"j({"needs":[{"found":false,"how":"Not found.","install":"git","name":"git"},)j"
        R"j({"found":true,"how":"","name":"bash and Python"}],"supported":false,"system":"Linux"})j");
    EXPECT_FALSE(setup_need_to_json(missing("Background services", "fix")).contains("install"));
}

// True needs both supported and every row found, so an empty row list counts as all found.
TEST(SetupJsonTest, AllFoundNeedsSupportAndEveryRow) {
    EXPECT_TRUE(all_found({true, "Linux", {kGit, kBash}}));
    EXPECT_TRUE(all_found({true, "Linux", {}}));
    // Unsupported gives false even when every row is found.
    EXPECT_FALSE(all_found({false, "Linux", {kGit}}));
    EXPECT_FALSE(all_found({true, "Linux", {kGit, missing("x", "")}}));
}

}  // namespace
}  // namespace bc::setup
