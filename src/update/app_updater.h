#pragma once
// The application updater as the update flows use it. The flows reach it only
// through the factory registered in the application's managed state, so a
// test can put an updater of its own in place of the framework's.
//
// Threads: any. Every updater operation blocks its caller (network, files),
// so the update tasks run on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/updater.h"
#include "support/result.h"
#include "update/updates.h"

namespace bc::update {

class AppUpdater {
  public:
    virtual ~AppUpdater() = default;

    // Fetches the endpoint and asks the version test about its release:
    // nothing when the test says no. Only an updater made for a check has an
    // endpoint and a version test.
    virtual Result<std::optional<Release>> check() = 0;

    // The installer's bytes, its minisign signature checked. A failed
    // signature check names "signature" in its text.
    virtual Result<std::vector<std::uint8_t>> download(const Release& release,
                                                       const fw::ChunkHandler& on_chunk,
                                                       const fw::FinishHandler& on_finish) = 0;

    // Whether install() can replace the installed folder (its parent is a folder we may
    // write); fails with the installed folder's path. Asked before the service is stopped.
    virtual Result<> can_install() { return {}; }

    // Whether an install may begin now: fails with the sentence for the window when another
    // program of the user holds the update record. Asked before the service is stopped.
    virtual Result<> record_free() { return {}; }

    virtual Result<> install(const Release& release, std::span<const std::uint8_t> installer) = 0;
};

class UpdaterFactory {
  public:
    virtual ~UpdaterFactory() = default;

    // The updater of one check: `endpoint` replaces the configured endpoints
    // and `test` is its version test. Fails with the updater's own text.
    virtual Result<std::shared_ptr<AppUpdater>> for_check(fw::App& app, const std::string& endpoint,
                                                          fw::VersionTest test) const = 0;

    // The updater that downloads and installs a release a check found.
    virtual std::shared_ptr<AppUpdater> for_release(fw::App& app) const = 0;

    // The installed folder an install replaces, whose update transaction remembers what updates
    // did to it; none when it cannot be found. The program's own folder unless said otherwise.
    virtual std::optional<std::filesystem::path> installed_folder(fw::App& app) const;
};

// The updater's settings from the application context: "endpoints" and
// "pubkey" of the "updater" plug-in settings, the running version, the
// resource folder as the installed folder and the system's temporary folder.
fw::UpdaterSettings updater_settings(fw::App& app);

// The framework's updater built from updater_settings(); `adjust`, when
// given, changes the settings first (tests install into a folder of their
// own this way).
class FrameworkUpdaterFactory final : public UpdaterFactory {
  public:
    using Adjust = std::function<void(fw::UpdaterSettings&)>;
    explicit FrameworkUpdaterFactory(Adjust adjust = {}) : m_adjust(std::move(adjust)) {}

    Result<std::shared_ptr<AppUpdater>> for_check(fw::App& app, const std::string& endpoint,
                                                  fw::VersionTest test) const override;
    std::shared_ptr<AppUpdater> for_release(fw::App& app) const override;
    std::optional<std::filesystem::path> installed_folder(fw::App& app) const override;

  private:
    fw::UpdaterSettings settings(fw::App& app) const;
    Adjust m_adjust;
};

// The factory registered as managed state (app.manage<UpdaterFactory>(...)),
// else the framework's.
std::shared_ptr<const UpdaterFactory> updater_factory(fw::App& app);

// The installed folder of the registered factory (UpdaterFactory::installed_folder).
std::optional<std::filesystem::path> installed_folder(fw::App& app);

// The running version printed in semantic-version form, such as "0.1.6".
std::string running_version(const fw::App& app);

}  // namespace bc::update
