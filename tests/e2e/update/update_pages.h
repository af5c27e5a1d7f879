#pragma once
// What the update tests read of the program: files, and the update window's page.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "flow_fixture.h"
#include "harness.h"

namespace bc::e2e {

// The installed copy's program in `installed`, on the desktop's found prerequisites, with the
// release place `server` and its key.
inline AppOptions update_options(const update::testing::ReleaseServer& server,
                                 const std::filesystem::path& installed) {
    AppOptions options =
        with_env({{"BRINDLECOVE_STANDIN_FOUND", "all"},
                  {"BRINDLECOVE_UPDATE_URL", server.base()},
                  {"BRINDLECOVE_E2E_RELEASE_KEY", update::testing::ReleaseKey::get().pubkey()}});
    options.binary = installed / "brindlecove-desktop";
    return options;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool document_loaded(const AppUnderTest& app, const std::string& window) {
    auto page = app.eval(window, "return [document.readyState, location.href];");
    return page && *page == Json::array({"complete", app.window(window).value("url", "")});
}

// Clicks the update window's button that calls `command`; false while there is none.
inline bool click(const AppUnderTest& app, const std::string& command) {
    auto clicked = app.eval(
        "update", "const b = document.querySelector('button[data-call=" + command +
                      "]'); if (!b) return false; setTimeout(() => b.click(), 0); return true;");
    return clicked && *clicked == true;
}

inline std::string update_text(const AppUnderTest& app) {
    auto text = app.eval("update", "return document.body.innerText;");
    return text && text->is_string() ? text->get<std::string>() : std::string();
}

}  // namespace bc::e2e
