#pragma once
// Download and install: from a release on offer to an installed and
// restarted application. Progress and outcome show only through the update
// status; nothing here answers a page with an error.
//
// Threads: update_now and update_restart are commands on the event-loop
// thread (update_restart holds it while the service stops and the installer
// runs); download_task runs on the blocking pool.
#include <string>
#include <string_view>

#include "framework/app.h"
#include "update/updates.h"

namespace bc::update {

// "Update" and "Try again": with a release on offer, "downloading" and a
// download task; without one, a check the user asked for.
void update_now(fw::App& app);

// Downloads the release's installer, reporting every chunk; a verified
// installer is kept in Updates' `download` and the status becomes "restart".
void download_task(fw::App& app, Release release, std::string version);

// "Restart and update": stops the service, installs the kept installer and
// restarts. Without an offer or a kept installer it does nothing (a kept
// installer is dropped). A failed install reports "failed" and brings the
// service back through the start gate.
void update_restart(fw::App& app);

// The sentence for a failed download: the not-a-real-release sentence when
// the updater's text names "signature", "minisign" or "public key" in any
// letter case, else "The download did not finish ({})." with the text
// trimmed.
std::string download_error_text(std::string_view failure);

}  // namespace bc::update
