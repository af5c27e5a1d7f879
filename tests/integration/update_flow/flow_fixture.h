#pragma once
// What the update flow tests share: a minisign release key made at test
// time with the minisign program, a loopback release server, installers
// written with libarchive, an updater whose outcomes a test sets, and the application on
// the recording backend with the tests' release key built in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/minisign_tool.h"
#include "fakes/shell_app.h"
#include "framework/bridge.h"
#include "framework/clock.h"
#include "framework/headless/headless_app.h"
#include "shell/state.h"
#include "support/loopback_http.h"
#include "support/test_files.h"
#include "support/wait.h"
#include "update/app_updater.h"
#include "update/record.h"
#include "update/updates.h"

namespace bc::update::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A minisign key pair of this test program, made once with the minisign
// program.
class ReleaseKey {
  public:
    ReleaseKey();
    // The key built into the application of the tests.
    static const ReleaseKey& get();
    // Base64 of the public-key file: the form the "pubkey" setting has.
    const std::string& pubkey() const { return m_key.pubkey(); }
    // Base64 of the signature file of `bytes`.
    std::string sign(std::string_view bytes) const;

  private:
    test::TempDir m_dir{"update-flow-key"};
    test::MinisignKey m_key;
};

// A second key: lists signed with it must not verify.
const ReleaseKey& other_key();

// Holds a response part-way until opened.
class Gate {
  public:
    void open();
    // Waits until opened (or the limit passes, so a server thread never hangs).
    void wait();
    bool reached() const;

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_reached = false;
};

// A loopback HTTP server of release lists, signatures and installers.
class ReleaseServer {
  public:
    ReleaseServer();
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    std::string base() const { return m_http.address(""); }
    std::string address(const std::string& path) const { return m_http.address(path); }

    // Answers `path` with these bodies in turn, the last one from then on.
    void put(const std::string& path, std::vector<std::string> bodies);
    void put(const std::string& path, std::string body) { put(path, std::vector{std::move(body)}); }
    void remove(const std::string& path);
    // The list of `channel` and its signature made with `key`.
    void put_list(const std::string& channel, const std::string& list,
                  const ReleaseKey& key = ReleaseKey::get());
    // An installer served in equal parts with the gates between them; with
    // `chunked` no length is sent.
    void put_installer(const std::string& path, std::vector<std::uint8_t> bytes,
                       std::vector<std::shared_ptr<Gate>> gates = {}, bool chunked = false);
    int requests(const std::string& path) const;

  private:
    struct Route {
        std::vector<std::string> bodies;
        std::vector<std::uint8_t> installer;
        std::vector<std::shared_ptr<Gate>> gates;
        bool is_installer = false;
        bool chunked = false;
    };
    void answer(const httplib::Request& request, httplib::Response& response);

    mutable std::mutex m_mutex;
    std::map<std::string, Route> m_routes;
    std::map<std::string, int> m_requests;
    // Last, so it stops before the routes it answers from go.
    test::LoopbackServer m_http;
};

// A gzip-compressed tar archive: a runnable "brindlecove-desktop" printing
// `marker`, and "release.txt" holding it. With `runnable` false the program
// is left out, so the updater refuses to install it.
// `program` replaces the program's text when given.
std::vector<std::uint8_t> installer_archive(const std::string& marker, bool runnable = true,
                                            const std::string& program = "");

// A channel list offering `version`, whose installer for this platform is
// `installer` with its signature.
nlohmann::ordered_json channel_list(const std::string& version, std::uint64_t sequence,
                                    const std::string& installer,
                                    const std::string& installer_signature,
                                    const std::string& channel = "stable");

// An updater whose download and install a test sets; checks are refused.
class FakeUpdaterFactory final : public UpdaterFactory {
  public:
    using Download =
        std::function<Result<std::vector<std::uint8_t>>(const Release&, const fw::ChunkHandler&)>;
    using Install = std::function<Result<>(const Release&, std::span<const std::uint8_t>)>;
    Download download;
    Install install;
    // Whether the installed folder may be replaced; none: it may.
    std::function<Result<>()> can_install;

    Result<std::shared_ptr<AppUpdater>> for_check(fw::App&, const std::string&,
                                                  fw::VersionTest) const override;
    std::shared_ptr<AppUpdater> for_release(fw::App&) const override;
};

struct FlowOptions {
    enum class Setup {
        // State, Updates, window "main" and the tray; no service.
        Desktop,
        // The shell's own setup hook: the start gate starts the stand-in
        // service, and with a release key the update machinery starts.
        Full,
    };
    Setup setup = Setup::Desktop;
    // The "pubkey" setting; none: the tests' release key.
    std::optional<std::string> pubkey;
    // BRINDLECOVE_UPDATE_URL; empty: left unset.
    std::string update_url;

    // Lists from `base` (a release server).
    static FlowOptions served_by(std::string base, Setup setup = Setup::Desktop) {
        FlowOptions options;
        options.setup = setup;
        options.update_url = std::move(base);
        return options;
    }
    FlowOptions& with_pubkey(std::string text) {
        pubkey = std::move(text);
        return *this;
    }
};

// The shell's fixture application (a manual clock, its own data folder, the
// services it started stopped at the end) with the tests' release key built
// in, and what the update tests read of it.
class FlowApp : public shell::testing::ShellApp {
  public:
    explicit FlowApp(FlowOptions options = {});

    std::shared_ptr<Updates> updates();
    // A folder of this test's own (installed folders, temporary files).
    const fs::path& scratch() const { return m_scratch.path(); }

    // The updater: the framework's, installing into scratch()/"installed/app"
    // (which is made holding an "old" program); or a fake.
    fs::path use_real_updater();
    std::shared_ptr<FakeUpdaterFactory> use_fake_updater();

    fw::Json status();
    std::string state_name() { return status()["state"].get<std::string>(); }
    bool wait_for_state(const std::string& name, std::chrono::milliseconds limit = 20s);
    std::optional<fw::HeadlessWindowRecord> update_window();
    int tray_builds();
    // A button of the update window.
    fw::BridgeReply press(const std::string& command);
    UpdateFile file() const { return load_update_file(data_dir()); }

  private:
    test::TempDir m_scratch{"update-flow"};
};

}  // namespace bc::update::testing
