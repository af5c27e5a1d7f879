#pragma once
// Download and install: from a release on offer to an installed and
// restarted application. Progress and outcome show only through the update
// status; nothing here answers a page with an error.
//
// Threads: update_now and update_restart are commands on the event-loop
// thread; download_task and the install that update_restart starts run on the
// blocking pool, so the windows keep drawing while the service stops and the
// release is unpacked.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "update/updates.h"

namespace bc::update {

// "Update" and "Try again": with a release on offer, "downloading" and a
// download task; without one, a check the user asked for.
void update_now(fw::App& app);

// Downloads the release's installer, reporting every chunk; a verified
// installer is kept in Updates' `download` and the status becomes "restart".
void download_task(fw::App& app, Release release, std::string version);

// "Restart and update": takes the offer and the kept installer, then on the
// blocking pool stops the service, installs and restarts. Without an offer or
// a kept installer it does nothing (a kept installer is dropped). An installed
// folder that we may not change is found before the service is stopped and
// reported as "failed" with kCannotUpdateHere; a failed install reports
// "failed" and brings the service back through the start gate.
void update_restart(fw::App& app);
// The blocking part of update_restart: the writable check, the stop, the
// install, then the restart or the failure.
void install_and_restart(fw::App& app, const Release& release, std::vector<std::uint8_t> installer);

// The sentence for an installed folder whose parent we may not write; {} is
// the folder.
inline constexpr std::string_view kCannotUpdateHere =
    "Brindlecove cannot update itself in {}; install the new version with the tool you installed "
    "it with.";
std::string cannot_update_here(const std::string& folder);

// The release channel changed: the kept installer and any download under
// way belong to the other channel's release. Drops the installer, makes
// running download tasks stop and throw their bytes away, and takes a
// "downloading" or "restart" status back to "idle", so that what the next
// check finds is what the window shows and what a restart installs.
void forget_other_channel_download(fw::App& app);

// The sentence for a failed download: the not-a-real-release sentence when
// the updater's text names "signature", "minisign" or "public key" in any
// letter case, else "The download did not finish ({})." with the text
// trimmed.
std::string download_error_text(std::string_view failure);

}  // namespace bc::update
