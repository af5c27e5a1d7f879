#pragma once
// The update check: fetch the channel list of the stored channel, verify it,
// judge the running release against it and act on the verdict (offer a newer
// release, report newest or ahead, go back from a pulled release, or say why
// nothing could be decided). Every check stores its one-line result as the
// last check in update.json.
//
// Threads: start_check from any thread; it only starts the task. The task
// blocks on the network, so it runs on the blocking pool; checks are not
// serialised and may overlap.
#include <memory>
#include <string>

#include "framework/app.h"
#include "update/app_updater.h"
#include "update/channel_list.h"
#include "update/status.h"

namespace bc::update {

// Whether the user asked for a check (tray, "Update" / "Try again" with
// nothing on offer) or the schedule started it.
enum class Asked { No, Yes };

// Starts one check as a task of its own and returns at once; the task is not
// tracked or cancelled.
void start_check(fw::App& app, Asked asked);
void start_check(fw::App& app, bool asked);

// The user chose the release channel `channel` (tray). When it is not the
// stored one: stores it, drops the other channel's offer and download, tells
// the offer's listener and gives true; the caller then starts an asked check.
bool switch_channel(fw::App& app, const std::string& channel);

// The check itself, on the calling thread.
void check_task(fw::App& app, Asked asked);

// The updater for one check: its one endpoint is the list address and its
// version test the judgement over a copy of the verified list.
Result<std::shared_ptr<AppUpdater>> configure_updater(fw::App& app, const std::string& list_address,
                                                      const Manifest& manifest);

// The "ready" status of the list's release.
status::Ready ready_status(const fw::App& app, const Manifest& manifest,
                           const std::string& channel);

// The platform entry of a verified channel list: the installer's address and
// signature that the list names for `platform_key` (the entry under
// "platforms", else "url" and "signature" at the top level). None when the
// list names none.
struct ListedInstaller {
    std::string url;
    std::string signature;
};
std::optional<ListedInstaller> listed_installer(std::string_view list_bytes,
                                                std::string_view platform_key);

}  // namespace bc::update
