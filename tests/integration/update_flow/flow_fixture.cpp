#include "integration/update_flow/flow_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <stdexcept>

#include "app/startup.h"
#include "context/app_context.h"
#include "fakes/shell_app.h"
#include "fakes/test_archive.h"
#include "shell/pages.h"
#include "shell/runtime_command.h"
#include "tray/tray.h"

namespace bc::update::testing {

namespace {

// State, Updates, window "main" and the tray, as the setup hook makes them,
// without the menu, the shortcut and the start gate.
Result<> desktop_setup(fw::App& app) {
    app.manage(std::make_shared<Updates>());
    app.manage(std::make_shared<shell::State>(*app.app_data_dir(), shell::RuntimeCommand{}, false));
    auto window = app.create_window(app::main_window_options());
    if (!window) return fail(window.error());
    return tray::create_tray(app);
}

std::shared_ptr<const ctx::AppContext> context_with_key(const std::string& pubkey,
                                                        const std::string& endpoint) {
    ctx::AppContext context = shell::testing::generated_context();
    auto& updater = context.config.plugin_settings["updater"];
    updater["pubkey"] = pubkey;
    updater["endpoints"] = nlohmann::ordered_json::array({endpoint});
    return std::make_shared<const ctx::AppContext>(std::move(context));
}

class FakeUpdater final : public AppUpdater {
  public:
    explicit FakeUpdater(const FakeUpdaterFactory& factory) : m_factory(factory) {}
    Result<std::optional<Release>> check() override {
        return fail("the fake updater has no check");
    }
    Result<std::vector<std::uint8_t>> download(const Release& release,
                                               const fw::ChunkHandler& on_chunk,
                                               const fw::FinishHandler& on_finish) override {
        if (!m_factory.download) return fail("the fake updater has no download");
        auto bytes = m_factory.download(release, on_chunk);
        if (bytes && on_finish) on_finish();
        return bytes;
    }
    Result<> can_install() override {
        return m_factory.can_install ? m_factory.can_install() : Result<>{};
    }

    Result<> install(const Release& release, std::span<const std::uint8_t> installer) override {
        if (!m_factory.install) return fail("the fake updater has no install");
        return m_factory.install(release, installer);
    }

  private:
    const FakeUpdaterFactory& m_factory;
};

}  // namespace

// ---- StepClock

fw::Instant StepClock::now() const {
    std::lock_guard lock(m_mutex);
    return fw::Instant{} + std::chrono::hours(1) + m_elapsed;
}

int64_t StepClock::system_ms() const {
    std::lock_guard lock(m_mutex);
    return 1'700'000'000'000 +
           std::chrono::duration_cast<std::chrono::milliseconds>(m_elapsed).count();
}

void StepClock::sleep_for(fw::Duration d) {
    std::unique_lock lock(m_mutex);
    const fw::Duration deadline = m_elapsed + d;
    ++m_sleeps;
    ++m_sleeping;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_elapsed >= deadline; });
    --m_sleeping;
    m_changed.notify_all();
}

fw::Duration StepClock::boot_time() const {
    std::lock_guard lock(m_mutex);
    return std::chrono::hours(1) + m_elapsed + m_suspended;
}

void StepClock::suspend(fw::Duration d) {
    std::lock_guard lock(m_mutex);
    m_suspended += d;
}

void StepClock::advance(fw::Duration d) {
    std::lock_guard lock(m_mutex);
    m_elapsed += d;
    m_changed.notify_all();
}

std::uint64_t StepClock::sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

int StepClock::sleeping() const {
    std::lock_guard lock(m_mutex);
    return m_sleeping;
}

bool StepClock::wait_for_sleeps(std::uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_sleeps >= n; });
}

// ---- Keys

ReleaseKey::ReleaseKey() : m_key(m_dir.path()) {
    if (!m_key.ok()) throw std::runtime_error("the program minisign failed");
}

// Made on first use and removed with their folders when the test program ends.
const ReleaseKey& ReleaseKey::get() {
    static const ReleaseKey key;
    return key;
}

const ReleaseKey& other_key() {
    static const ReleaseKey key;
    return key;
}

std::string ReleaseKey::sign(std::string_view bytes) const {
    std::string signature = m_key.sign(bytes);
    if (signature.empty()) throw std::runtime_error("the program minisign failed");
    return signature;
}

// ---- Gate

void Gate::open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
}

void Gate::wait() {
    std::unique_lock lock(m_mutex);
    m_reached = true;
    m_changed.wait_for(lock, 30s, [&] { return m_open; });
}

bool Gate::reached() const {
    std::lock_guard lock(m_mutex);
    return m_reached;
}

// ---- ReleaseServer

ReleaseServer::ReleaseServer() {
    m_http.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    });
    m_http.start();
}

ReleaseServer::~ReleaseServer() {
    // A held installer lets go, so the server can stop.
    std::lock_guard lock(m_mutex);
    for (auto& [path, route] : m_routes)
        for (auto& gate : route.gates) gate->open();
}

void ReleaseServer::put(const std::string& path, std::vector<std::string> bodies) {
    std::lock_guard lock(m_mutex);
    Route route;
    route.bodies = std::move(bodies);
    m_routes[path] = std::move(route);
}

void ReleaseServer::remove(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_routes.erase(path);
}

void ReleaseServer::put_list(const std::string& channel, const std::string& list,
                             const ReleaseKey& key) {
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
    return found == m_requests.end() ? 0 : found->second;
}

void ReleaseServer::answer(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(m_mutex);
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
        const std::size_t at = std::min<std::size_t>(count, bodies.size() - 1);
        response.set_content(bodies[at], "application/json");
        return;
    }
    // Equal parts, a gate after each part but the last.
    auto body = std::make_shared<std::vector<std::uint8_t>>(route.installer);
    auto gates = route.gates;
    const std::size_t parts = gates.size() + 1;
    const std::size_t part = (body->size() + parts - 1) / parts;
    auto provide = [body, gates, part](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
            sink.done();
            return true;
        }
        const std::size_t index = offset / part;
        if (offset % part == 0 && index > 0 && index <= gates.size()) gates[index - 1]->wait();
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
    return fail("the fake updater makes no updater for checks");
}

std::shared_ptr<AppUpdater> FakeUpdaterFactory::for_release(fw::App&) const {
    return std::make_shared<FakeUpdater>(*this);
}

// ---- FlowApp

FlowApp::FlowApp(FlowOptions options)
    : m_options(std::move(options)),
      m_scratch("update-flow"),
      m_data_dir(m_scratch / "data"),
      m_clock(std::make_shared<StepClock>()) {
    fs::create_directories(m_data_dir);
    if (!m_options.update_url.empty()) {
        ::setenv("BRINDLECOVE_UPDATE_URL", m_options.update_url.c_str(), 1);
        m_set_update_url = true;
    }
    fw::Builder builder;
    fw::HeadlessOptions headless;
    headless.data_dir = m_data_dir;
    headless.clock = m_clock;
    if (m_options.setup == FlowOptions::Setup::Full) {
        ::setenv("BRINDLECOVE_STANDIN_FOUND", "all", 1);
        builder = app::make_builder();
        headless.resource_dir = shell::testing::standin_resource_dir();
    } else {
        builder.setup = desktop_setup;
        builder.invoke_handler = app::make_builder().invoke_handler;
        builder.on_run_event = app::on_run_event;
    }
    const std::string endpoint = m_options.update_url.empty()
                                     ? std::string("https://updates.invalid/app-stable.json")
                                     : m_options.update_url + "/app-stable.json";
    m_app = std::make_shared<fw::HeadlessApp>(
        context_with_key(m_options.pubkey.value_or(ReleaseKey::get().pubkey()), endpoint),
        std::move(builder), std::move(headless));
}

FlowApp::~FlowApp() {
    if (m_options.setup == FlowOptions::Setup::Full) {
        // A restart under way may still bring up one more service: stop until
        // a few quiet rounds in a row.
        for (int quiet = 0, round = 0; quiet < 3 && round < 200; ++round) {
            bool found = shell::testing::stop_held_service(*m_app);
            for (pid_t pid : shell::testing::sidecar_children()) {
                found = true;
                ::kill(pid, SIGKILL);
            }
            quiet = found ? 0 : quiet + 1;
            std::this_thread::sleep_for(20ms);
        }
        ::unsetenv("BRINDLECOVE_STANDIN_FOUND");
    }
    if (m_set_update_url) ::unsetenv("BRINDLECOVE_UPDATE_URL");
    shell::testing::keep_until_exit(m_app);
    shell::testing::keep_until_exit(m_clock);
}

Result<> FlowApp::start() {
    return m_app->start();
}

std::shared_ptr<shell::State> FlowApp::state() {
    return shell::app_state(*m_app);
}

std::shared_ptr<Updates> FlowApp::updates() {
    return update::updates(*m_app);
}

fs::path FlowApp::use_real_updater() {
    const fs::path installed = m_scratch / "installed" / "app";
    fs::create_directories(installed);
    test::write_all(installed / "release.txt", "old");
    m_app->manage<UpdaterFactory>(std::make_shared<FrameworkUpdaterFactory>(
        [installed](fw::UpdaterSettings& settings) { settings.install_dir = installed; }));
    return installed;
}

std::shared_ptr<FakeUpdaterFactory> FlowApp::use_fake_updater() {
    auto factory = std::make_shared<FakeUpdaterFactory>();
    m_app->manage<UpdaterFactory>(factory);
    return factory;
}

fw::Json FlowApp::status() {
    return update_state(*m_app);
}

bool FlowApp::wait_for_state(const std::string& name, std::chrono::milliseconds limit) {
    return test::wait_until([&] { return state_name() == name; }, limit);
}

std::optional<fw::HeadlessWindowRecord> FlowApp::update_window() {
    auto window = m_app->headless_window(shell::kUpdateWindow);
    if (!window) return std::nullopt;
    return window->record();
}

int FlowApp::tray_builds() {
    auto record = m_app->tray_record(tray::kTrayId);
    return record ? record->menu_builds : 0;
}

fw::BridgeReply FlowApp::press(const std::string& command) {
    return m_app->invoke(shell::kUpdateWindow, fw::kLocalOrigin, command, fw::Json::object());
}

bool FlowApp::quitting() {
    auto state = this->state();
    std::lock_guard lock(state->mutex);
    return state->quitting;
}

uint64_t FlowApp::generation() {
    auto state = this->state();
    std::lock_guard lock(state->generation_mutex);
    return state->generation;
}

std::optional<pid_t> FlowApp::child_pid() {
    auto state = this->state();
    std::lock_guard lock(state->mutex);
    if (!state->child) return std::nullopt;
    return state->child->pid();
}

}  // namespace bc::update::testing
