/*
 * Puts the framework's updater behind the AppUpdater interface and builds its settings from the
 * application context. FrameworkUpdaterFactory starts every updater from updater_settings and then
 * lets its optional adjust hook change them. A check updater also gets one endpoint and a version
 * test; a release updater gets neither. updater_factory prefers a factory registered in managed
 * state, and installed_folder goes through it.
 */
#include "update/app_updater.h"

#include <filesystem>
#include <utility>

#include "context/app_context.h"
#include "framework/update_start.h"
#include "shell/state.h"

namespace bc::update {

namespace {

// The framework's updater behind the flows' interface.
class FrameworkUpdater final : public AppUpdater {
  public:
    explicit FrameworkUpdater(fw::Updater updater) : m_updater(std::move(updater)) {}

    Result<std::optional<Release>> check() override { return m_updater.check(); }

    Result<std::vector<std::uint8_t>> download(const Release& release,
                                               const fw::ChunkHandler& on_chunk,
                                               const fw::FinishHandler& on_finish) override {
        return m_updater.download(release, on_chunk, on_finish);
    }

    Result<> can_install() override { return m_updater.can_install(); }

    // This is the only method here that rewrites the framework's error into a sentence for the
    // window; the others pass the framework's result through unchanged.
    Result<> record_free() override {
        if (auto free = m_updater.record_free(); !free)
            return fail("It cannot be installed now: " + free.error() +
                        ". Try again once the other program has ended.");
        return {};
    }

    Result<> install(const Release& release, std::span<const std::uint8_t> installer) override {
        return m_updater.install(release, installer);
    }

  private:
    fw::Updater m_updater;
};

}  // namespace

fw::UpdaterSettings updater_settings(fw::App& app) {
    const ctx::AppContext& context = app.context();
    fw::UpdaterSettings settings;
    const auto& plugins = context.config.plugin_settings;
    // Missing or mistyped settings are skipped, not reported: non-string endpoints are dropped one
    // by one, and a non-object "updater" entry leaves the endpoints and pubkey at their defaults.
    if (auto updater = plugins.find("updater"); updater != plugins.end() && updater->is_object()) {
        if (auto endpoints = updater->find("endpoints");
            endpoints != updater->end() && endpoints->is_array()) {
            for (const auto& endpoint : *endpoints)
                if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
        }
        if (auto pubkey = updater->find("pubkey"); pubkey != updater->end() && pubkey->is_string())
            settings.pubkey = pubkey->get<std::string>();
    }
    settings.running = context.identity.version;
    // An empty product name keeps the settings' default.
    if (!context.config.product_name.empty()) settings.product_name = context.config.product_name;
    if (auto resources = app.resource_dir()) settings.install_dir = *resources;
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    // When the temporary folder cannot be found, temp_dir keeps its default and the settings are
    // still returned.
    if (!ec) settings.temp_dir = std::move(temp);
    settings.start_watcher = fw::update_guard_program();
    return settings;
}

fw::UpdaterSettings FrameworkUpdaterFactory::settings(fw::App& app) const {
    fw::UpdaterSettings settings = updater_settings(app);
    // adjust runs after every default is filled in, so its changes win.
    if (m_adjust) m_adjust(settings);
    return settings;
}

Result<std::shared_ptr<AppUpdater>> FrameworkUpdaterFactory::for_check(fw::App& app,
                                                                       const std::string& endpoint,
                                                                       fw::VersionTest test) const {
    fw::UpdaterBuilder builder(settings(app));
    // The given endpoint replaces the configured list. An error from setting it is returned as the
    // updater's own text.
    if (auto set = builder.set_endpoints({endpoint}); !set) return fail(set.error());
    builder.set_version_test(std::move(test));
    auto built = builder.build();
    if (!built) return fail(built.error());
    // The concrete updater is converted to the base pointer that the Result holds.
    return std::shared_ptr<AppUpdater>(std::make_shared<FrameworkUpdater>(std::move(*built)));
}

std::shared_ptr<AppUpdater> FrameworkUpdaterFactory::for_release(fw::App& app) const {
    // Downloading and installing use neither the endpoints nor the version
    // test, so the updater is made directly and cannot fail.
    return std::make_shared<FrameworkUpdater>(fw::Updater(settings(app), fw::VersionTest{}));
}

std::optional<std::filesystem::path> UpdaterFactory::installed_folder(fw::App& app) const {
    auto folder = app.resource_dir();
    if (!folder) return std::nullopt;
    return *folder;
}

std::optional<std::filesystem::path> FrameworkUpdaterFactory::installed_folder(fw::App& app) const {
    fw::UpdaterSettings chosen = settings(app);
    // An empty install_dir falls back to the base rule, the resource folder, which may itself be
    // absent and then gives none.
    if (chosen.install_dir.empty()) return UpdaterFactory::installed_folder(app);
    return chosen.install_dir;
}

std::optional<std::filesystem::path> installed_folder(fw::App& app) {
    return updater_factory(app)->installed_folder(app);
}

std::shared_ptr<const UpdaterFactory> updater_factory(fw::App& app) {
    if (auto registered = app.try_state<UpdaterFactory>()) return registered;
    // With nothing registered, a new default factory with no adjust hook is made on each call.
    return std::make_shared<const FrameworkUpdaterFactory>();
}

std::string running_version(const fw::App& app) {
    return semver::to_string(app.context().identity.version);
}

}  // namespace bc::update
