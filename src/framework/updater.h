#pragma once
// The application updater: made for each check from the updater settings of
// the application context, it fetches its endpoint (a channel list), reads the
// release document, asks the program's version test about the release for
// this platform, downloads the installer with progress, checks its minisign
// signature against the built-in key, installs it and lets the framework
// restart the program.
//
// On Linux the installer is an archive of the application folder (the program,
// the service program and the runtime files). Installing unpacks it beside the
// installed folder, lets the new program prove that it starts (its self-check),
// and swaps the two folders in one step, so a process killed at any moment
// leaves either the old or the new folder in place. The old folder is kept
// beside the new one until the new version has proven itself; the update
// transaction (update_transaction.h) alone decides when it goes or comes
// back, told by a watcher of the first start (update_start.h), the launcher
// and the program.
//
// Threads: every operation blocks its caller and may run on any thread (the
// update tasks run them on the async runtime's blocking pool).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/archive_unpack.h"
#include "support/result.h"
#include "support/semver.h"

namespace bc::fw {

// The updater's description of one release.
struct UpdaterRelease {
    std::string version;  // the version text of the release document
    std::string url;      // the installer's download address
    std::vector<std::pair<std::string, std::string>> headers;  // sent with the download
    std::string signature;  // Base64 of the installer's minisign signature file
    bool operator==(const UpdaterRelease&) const = default;
};

using VersionTest =
    std::function<bool(const semver::Version& running, const semver::Version& release)>;

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a minisign public-key file
    std::string platform_key = "linux-x86_64";
    semver::Version running;
    // The installed application folder that an install replaces; empty: the
    // folder of the running program.
    std::filesystem::path install_dir;
    // Where anything staged in the temporary folder goes ("Brindlecove-{version}-updater-
    // {random}"). Installers are held in memory and unpacked beside install_dir instead (the
    // swap needs both folders on one file system), in a hidden folder of the same form.
    std::filesystem::path temp_dir;
    std::string product_name = "Brindlecove";
    // The whole fetch of the release document; for the installer, connecting and any stretch
    // in which no byte arrives (a large download may take longer in all).
    std::chrono::seconds timeout{20};
    std::size_t max_document_bytes = 1 << 20;
    std::size_t max_download_bytes = std::size_t(512) << 20;
    // A download that averages less than this many bytes a second over a whole window fails.
    std::uint64_t min_download_rate = 1024;
    std::chrono::milliseconds min_rate_window{60'000};
    archive::Limits unpack_limits;
    // How long the staged program's self-check ("{program} --self-check", through the launcher's
    // usual start) may take; a loaded machine may need as long as a first start.
    std::chrono::milliseconds self_check_limit{60'000};
    // The program that watches the new program's start after the swap
    // ("{watcher} --update-guard ...", update_start.h); the running program in the
    // application. Empty: nothing watches, and the old folder is removed at once.
    std::filesystem::path start_watcher;
    // How long the new program has to report that its start-up is complete.
    std::chrono::milliseconds start_limit{60'000};
    // The longest wait for the update transaction's record (update_transaction.h).
    std::chrono::milliseconds record_wait{3000};
};

using ChunkHandler =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
using FinishHandler = std::function<void()>;

class Updater {
  public:
    Updater(UpdaterSettings settings, VersionTest test);

    // Fetches the endpoint and reads the release document: nothing when the
    // version test says no, the release otherwise, or a failure text. The
    // version test (without one: release newer than running) sees the version
    // read after its leading "v"s; the release keeps the document's text as
    // written. Endpoints are tried in order until one answers.
    Result<std::optional<UpdaterRelease>> check() const;

    // Downloads the installer (the release's headers, Accept
    // "application/octet-stream" unless they name one), reports every chunk,
    // then checks the signature. A failed signature check's text names
    // "signature" (an unreadable built-in key: "public key"). The key and the
    // signature are read before anything is downloaded.
    Result<std::vector<std::uint8_t>> download(const UpdaterRelease& release,
                                               const ChunkHandler& on_chunk,
                                               const FinishHandler& on_finish) const;

    // Whether an install can replace the installed folder: its parent must be a folder this
    // process may write. Fails with the installed folder's path. Asked before anything is
    // stopped; install() asks again.
    Result<> can_install() const;
    // Whether the update transaction's record can be had now (another program of the user may
    // hold it); fails with the reason. Asked before anything is stopped.
    Result<> record_free() const;

    // Unpacks the installer beside the installed folder and swaps them. The
    // archive must hold an executable brindlecove-desktop at its top that passes
    // its self-check from the staging folder. Any failure leaves everything as
    // it was. Failures are short plain sentences ("the release archive is
    // damaged"); the libraries' and the system's own texts go to standard error.
    // After the swap the old folder is kept, under the staging name, until the
    // update transaction says the new version has proven itself; the install
    // never swaps back by itself. One install runs at a time in a process.
    Result<> install(const UpdaterRelease& release, std::span<const std::uint8_t> installer) const;

    const UpdaterSettings& settings() const { return m_settings; }

  private:
    UpdaterSettings m_settings;
    VersionTest m_test;
};

// Start-up clean-up of what updates left behind: removes, with everything inside, every entry
// of temp_dir (empty: the system's temporary folder) whose name starts with "{product_name}-"
// and holds "-updater-" anywhere. Names that are not UTF-8 are compared with U+FFFD in place of
// their ill-formed bytes. Folders that cannot be listed and entries that cannot be removed are
// skipped silently.
void remove_updater_leftovers(const std::filesystem::path& temp_dir, std::string_view product_name);

class UpdaterBuilder {
  public:
    // From the "updater" plug-in settings of the application context.
    explicit UpdaterBuilder(UpdaterSettings settings);
    // Replaces the endpoints; an address that is not an http or https URL fails.
    Result<> set_endpoints(std::vector<std::string> endpoints);
    void set_version_test(VersionTest test);
    Result<Updater> build() const;

  private:
    UpdaterSettings m_settings;
    VersionTest m_test;
};

}  // namespace bc::fw
