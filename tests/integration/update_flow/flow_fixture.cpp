/*
 * Provides what the update flow tests share: release keys made on first use, a gate that holds a
 * server thread, a loopback release server, installer archives and channel lists, a fake updater,
 * and the fixture application. FlowOptions become shell options whose context hook writes the
 * updater's public key and one list endpoint into the plugin settings. Every GET to a
 * ReleaseServer goes through answer(), which counts requests per path under the mutex and streams
 * installers in parts, waiting on a Gate before each part after the first. A FakeUpdater keeps a
 * reference to its factory, so callbacks set on the factory later are still seen, and the factory
 * must outlive it.
 */
#include "integration/update_flow/flow_fixture.h"

#include <stdexcept>

#include "context/app_context.h"
#include "fakes/test_archive.h"
#include "shell/pages.h"
#include "tray/tray.h"

namespace bc::update::testing {

namespace {

shell::testing::ShellAppOptions shell_options(const FlowOptions& options) {
    shell::testing::ShellAppOptions shell;
    shell.setup = options.setup == FlowOptions::Setup::Full
                      ? shell::testing::ShellAppOptions::Setup::Full
                      : shell::testing::ShellAppOptions::Setup::Desktop;
    if (!options.update_url.empty())
        shell.env.emplace_back("BRINDLECOVE_UPDATE_URL", options.update_url);
    const std::string endpoint = options.update_url.empty()
                                     ? std::string("https://updates.invalid/app-stable.json")
                                     : options.update_url + "/app-stable.json";
    // value_or evaluates its argument every time, so the tests' key is made even when a pubkey is
    // given; a given empty string is kept as the empty setting.
    const std::string pubkey = options.pubkey.value_or(ReleaseKey::get().pubkey());
    // Captures by value, so the hook can run after the options and locals are gone.
    shell.edit_context = [endpoint, pubkey](ctx::AppContext& context) {
        auto& updater = context.config.plugin_settings["updater"];
        updater["pubkey"] = pubkey;
        // Replaces the endpoint list with exactly this one entry.
        updater["endpoints"] = nlohmann::ordered_json::array({endpoint});
    };
    return shell;
}

class FakeUpdater final : public AppUpdater {
  public:
    explicit FakeUpdater(const FakeUpdaterFactory& factory) : m_factory(factory) {}
    // Checks always fail; the fake only serves a release that is already chosen.
    Result<std::optional<Release>> check() override {
        return fail("the fake updater has no check");
    }
    Result<std::vector<std::uint8_t>> download(const Release& release,
                                               const fw::ChunkHandler& on_chunk,
                                               const fw::FinishHandler& on_finish) override {
        // An unset callback becomes a failed result instead of a call on an empty std::function.
        if (!m_factory.download) return fail("the fake updater has no download");
        auto bytes = m_factory.download(release, on_chunk);
        // The finish handler runs only after a successful download; chunk reporting is left to the
        // test's callback.
        if (bytes && on_finish) on_finish();
        return bytes;
    }
    Result<> can_install() override {
        // With no callback set, installing is allowed.
        return m_factory.can_install ? m_factory.can_install() : Result<>{};
    }

    Result<> install(const Release& release, std::span<const std::uint8_t> installer) override {
        if (!m_factory.install) return fail("the fake updater has no install");
        return m_factory.install(release, installer);
    }

  private:
    // A reference, not a copy: it dangles if the factory is destroyed first.
    const FakeUpdaterFactory& m_factory;
};

}  // namespace

// ---- Keys

ReleaseKey::ReleaseKey() : m_key(m_dir.path()) {
    // m_dir is declared first, so the folder exists before m_key is made in it; a failed key
    // aborts the test program.
    if (!m_key.ok()) throw std::runtime_error("the program minisign failed");
}

// Made on first use and removed with their folders when the test program ends.
const ReleaseKey& ReleaseKey::get() {
    // A function-local static: made once on the first call, with thread-safe start, and destroyed
    // when the program ends.
    static const ReleaseKey key;
    return key;
}

// A separate static, so this key pair is never the one get() returns.
const ReleaseKey& other_key() {
    static const ReleaseKey key;
    return key;
}

std::string ReleaseKey::sign(std::string_view bytes) const {
    std::string signature = m_key.sign(bytes);
    // An empty signature is treated as the program failing.
    if (signature.empty()) throw std::runtime_error("the program minisign failed");
    return signature;
}

// ---- Gate

void Gate::open() {
    // The flag is set under the lock before notifying, so a waiter between its check and its sleep
    // cannot miss it.
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
}

void Gate::wait() {
    std::unique_lock lock(m_mutex);
    // Set before sleeping, so a test polling reached() learns that a server thread has arrived at
    // the gate.
    m_reached = true;
    // The predicate ends the wait once opened; after 30 seconds it ends anyway and the result is
    // ignored, so the response carries on either way.
    m_changed.wait_for(lock, 30s, [&] { return m_open; });
}

bool Gate::reached() const {
    std::lock_guard lock(m_mutex);
    return m_reached;
}

// ---- ReleaseServer

ReleaseServer::ReleaseServer() {
    // One handler for every path; unknown paths get a 404 in answer().
    m_http.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    });
    m_http.start();
}

// Opening every gate releases any provider blocked in wait(); m_http, declared last, is destroyed
// first, and stopping it would otherwise wait on those threads.
ReleaseServer::~ReleaseServer() {
    // A held installer lets go, so the server can stop.
    std::lock_guard lock(m_mutex);
    for (auto& [path, route] : m_routes)
        for (auto& gate : route.gates) gate->open();
}

// Replaces whatever route the path had, an installer included; its request count is kept.
void ReleaseServer::put(const std::string& path, std::vector<std::string> bodies) {
    std::lock_guard lock(m_mutex);
    Route route;
    route.bodies = std::move(bodies);
    m_routes[path] = std::move(route);
}

// Later requests for the path get a 404 and are still counted.
void ReleaseServer::remove(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_routes.erase(path);
}

void ReleaseServer::put_list(const std::string& channel, const std::string& list,
                             const ReleaseKey& key) {
    // For channel "beta": "/app-beta.json" and "/app-beta.json.sig", the signature made over the
    // same text.
    const std::string path = "/app-" + channel + ".json";
    put(path, list);
    put(path + ".sig", key.sign(list));
}

void ReleaseServer::put_installer(const std::string& path, std::vector<std::uint8_t> bytes,
                                  std::vector<std::shared_ptr<Gate>> gates, bool chunked) {
    std::lock_guard lock(m_mutex);
    Route route;
    route.installer = std::move(bytes);
    route.gates = std::move(gates);
    route.is_installer = true;
    route.chunked = chunked;
    m_routes[path] = std::move(route);
}

int ReleaseServer::requests(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    auto found = m_requests.find(path);
    // A path never requested counts 0.
    return found == m_requests.end() ? 0 : found->second;
}

void ReleaseServer::answer(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(m_mutex);
    // Counts before the lookup, so 404s are counted too; count is the value before the increment,
    // so the first request sees 0.
    const int count = m_requests[request.path]++;
    auto found = m_routes.find(request.path);
    if (found == m_routes.end()) {
        response.status = 404;
        response.set_content("not here", "text/plain");
        return;
    }
    const Route& route = found->second;
    if (!route.is_installer) {
        const auto& bodies = route.bodies;
        // Picks the body by request number, clamped to the last one: with two bodies, requests 0,
        // 1 and 2 get bodies 0, 1 and 1.
        const std::size_t at = std::min<std::size_t>(count, bodies.size() - 1);
        response.set_content(bodies[at], "application/json");
        return;
    }
    // Equal parts, a gate after each part but the last.
    auto body = std::make_shared<std::vector<std::uint8_t>>(route.installer);
    auto gates = route.gates;
    const std::size_t parts = gates.size() + 1;
    // Rounds the part size up: 10 bytes and 2 gates give 3 parts of 4, that is [0,4), [4,8) and
    // [8,10). An empty installer ends at offset 0, before any division.
    const std::size_t part = (body->size() + parts - 1) / parts;
    auto provide = [body, gates, part](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
            sink.done();
            return true;
        }
        const std::size_t index = offset / part;
        // Waits only at the start of a part after the first: in the example, offset 4 waits on
        // gates[0] and offset 8 on gates[1].
        if (offset % part == 0 && index > 0 && index <= gates.size()) gates[index - 1]->wait();
        // Writes no further than the end of the current part, so the next call starts at the next
        // boundary and meets its gate.
        const std::size_t end = std::min(body->size(), (index + 1) * part);
        return sink.write(reinterpret_cast<const char*>(body->data()) + offset, end - offset);
    };
    if (route.chunked) {
        // Without a length: one part for each call of the provider.
        auto sent = std::make_shared<std::size_t>(0);
        response.set_chunked_content_provider(
            "application/octet-stream",
            [provide, body, part, sent](std::size_t, httplib::DataSink& sink) {
                if (*sent >= body->size()) {
                    sink.done();
                    return true;
                }
                const std::size_t offset = *sent;
                *sent = std::min(body->size(), (offset / part + 1) * part);
                return provide(offset, sink);
            });
    } else {
        // With a length, httplib supplies the offset, which moves by what each write sent.
        response.set_content_provider(
            body->size(), "application/octet-stream",
            [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return provide(offset, sink);
            });
    }
}

// ---- Installers and lists

std::vector<std::uint8_t> installer_archive(const std::string& marker, bool runnable,
                                            const std::string& program) {
    // release.txt always holds the marker; the program is added only when runnable, with mode
    // 0755, and by default is a shell script echoing the marker.
    std::vector<test::Entry> entries = {test::file("release.txt", marker)};
    if (runnable) {
        entries.push_back(test::file("brindlecove-desktop",
                                     program.empty() ? "#!/bin/sh\necho " + marker + "\n" : program,
                                     0755));
    }
    return test::make_archive(entries);
}

nlohmann::ordered_json channel_list(const std::string& version, std::uint64_t sequence,
                                    const std::string& installer,
                                    const std::string& installer_signature,
                                    const std::string& channel) {
    nlohmann::ordered_json list;
    list["version"] = version;
    list["notes"] = "- Faster start\n- Quieter logs";
    // Only the linux-x86_64 platform entry is written.
    list["platforms"]["linux-x86_64"] = {{"url", installer}, {"signature", installer_signature}};
    list["brindlecove"] = {{"channel", channel},
                           {"sequence", sequence},
                           {"pulled", nlohmann::ordered_json::array()},
                           {"notes",
                            {{"title", "Calmer mornings"},
                             {"points", {"Faster start"}},
                             {"fixes", {"Quieter logs"}}}}};
    return list;
}

// ---- FakeUpdaterFactory

Result<std::shared_ptr<AppUpdater>> FakeUpdaterFactory::for_check(fw::App&, const std::string&,
                                                                  fw::VersionTest) const {
    // Refused for every app, channel and version test.
    return fail("the fake updater makes no updater for checks");
}

std::shared_ptr<AppUpdater> FakeUpdaterFactory::for_release(fw::App&) const {
    // Each updater refers to this factory, so callbacks set after this call still take effect.
    return std::make_shared<FakeUpdater>(*this);
}

// ---- FlowApp

FlowApp::FlowApp(FlowOptions options) : ShellApp(shell_options(options)) {}

std::shared_ptr<Updates> FlowApp::updates() {
    return update::updates(app());
}

fs::path FlowApp::use_real_updater() {
    // The folder starts holding only release.txt with "old", which tests can compare after an
    // install.
    const fs::path installed = m_scratch / "installed" / "app";
    fs::create_directories(installed);
    test::write_all(installed / "release.txt", "old");
    app().manage<UpdaterFactory>(std::make_shared<FrameworkUpdaterFactory>(
        [installed](fw::UpdaterSettings& settings) { settings.install_dir = installed; }));
    return installed;
}

std::shared_ptr<FakeUpdaterFactory> FlowApp::use_fake_updater() {
    // Returned so the test can set download, install and can_install on it.
    auto factory = std::make_shared<FakeUpdaterFactory>();
    app().manage<UpdaterFactory>(factory);
    return factory;
}

fw::Json FlowApp::status() {
    return update_state(app());
}

bool FlowApp::wait_for_state(const std::string& name, std::chrono::milliseconds limit) {
    // Polls the state name until it matches or the limit passes.
    return test::wait_until([&] { return state_name() == name; }, limit);
}

std::optional<fw::HeadlessWindowRecord> FlowApp::update_window() {
    auto window = app().headless_window(shell::kUpdateWindow);
    // No update window gives nullopt.
    if (!window) return std::nullopt;
    return window->record();
}

int FlowApp::tray_builds() {
    auto record = app().tray_record(tray::kTrayId);
    // Counts menu builds of the tray; no tray record counts 0.
    return record ? record->menu_builds : 0;
}

fw::BridgeReply FlowApp::press(const std::string& command) {
    // Invokes the command on the update window from the local origin with an empty object as its
    // arguments.
    return app().invoke(shell::kUpdateWindow, fw::kLocalOrigin, command, fw::Json::object());
}

}  // namespace bc::update::testing
