#include "update/update_check.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "context/app_context.h"
#include "framework/update_transaction.h"
#include "shell/state.h"
#include "support/strict_json.h"
#include "support/url.h"
#include "support/utf8.h"
#include "update/download.h"
#include "update/going_back.h"
#include "update/judgement.h"
#include "update/record.h"
#include "update/schedule.h"
#include "update/updates.h"
#include "update/window.h"

namespace bc::update {

namespace {

constexpr const char* kNotTheListedRelease =
    "The release offered for download is not the one of the verified list, so nothing was "
    "offered.";

void diagnostic(const std::string& message) {
    std::fprintf(stderr, "update check: %s\n", message.c_str());
}

// The "updater" plug-in settings, null when there are none.
nlohmann::json updater_plugin_settings(const fw::App& app) {
    const auto& plugins = app.context().config.plugin_settings;
    const auto found = plugins.find("updater");
    if (found == plugins.end()) return nullptr;
    return nlohmann::json(*found);
}

// A check that ended before a verdict.
void report_check_failure(fw::App& app, Asked asked, const std::string& running,
                          const std::string& message) {
    diagnostic(message);
    record_last_check(app, false, message);
    if (asked == Asked::Yes) {
        set_status(app, status::Failed{"", running, message});
        show_update_window(app, Focus::Take);
    }
}

// The updater failed after a Newer or PulledGoBack verdict; the last check
// keeps the verdict's line.
void report_updater_failure(fw::App& app, Asked asked, const std::string& running,
                            const std::string& text) {
    diagnostic(text);
    if (asked == Asked::Yes) {
        set_status(app, status::Failed{"", running, download_error_text(text)});
        show_update_window(app, Focus::Take);
    }
}

// Inserts the key; true when it was not there before.
bool announce(Updates& record, const std::string& key) {
    return record.announced.with([&](auto& announced) { return announced.insert(key).second; });
}

// The updater fetches the list a second time by itself. Its release must be
// the one of the list verified here, installer address and signature
// included: otherwise a second answer could swap in an older, validly signed
// installer and undo the protection of the sequence numbers.
bool is_listed_release(const Release& release, const Manifest& manifest,
                       const std::optional<ListedInstaller>& listed) {
    return release.version == manifest.version && listed && release.url == listed->url &&
           release.signature == listed->signature;
}

void act_on_pulled_nothing(fw::App& app, Asked asked, const std::string& running,
                           const verdict::PulledNothing& pulled) {
    auto record = updates(app);
    set_status(*record, status::PulledNothing{running, pulled.pulled.why});
    const bool is_new = announce(*record, "pulled-" + running);
    if (is_new || asked == Asked::Yes) show_update_window(app, asked == Asked::Yes);
}

void act_on_no_release(fw::App& app, Asked asked, const std::string& running,
                       const std::string& channel, const ReleaseVerdict& verdict) {
    updates(app)->offer.set(std::nullopt);
    tell_offer_changed(app);
    if (asked == Asked::No) return;
    if (const auto* ahead = std::get_if<verdict::Ahead>(&verdict))
        set_status(app, status::Ahead{running, channel, ahead->version});
    else
        set_status(app, status::Newest{running});
    show_update_window(app, Focus::Take);
}

void offer_release(fw::App& app, Asked asked, Release release, const Manifest& manifest,
                   const std::string& channel, bool failed_here) {
    auto record = updates(app);
    const std::string version = release.version;
    record->offer.set(std::move(release));
    // A download, a pending restart or a going back keeps its status; the
    // new offer waits behind it.
    const bool keep_status = record->status.with([](const UpdateStatus& current) {
        return std::holds_alternative<status::Downloading>(current) ||
               std::holds_alternative<status::Restart>(current) ||
               std::holds_alternative<status::GoingBack>(current);
    });
    status::Ready ready = ready_status(app, manifest, channel);
    if (failed_here) ready.before = could_not_start_before_text(ready.version);
    record->offer_status.set(UpdateStatus(ready));
    if (!keep_status) set_status(*record, ready);
    tell_offer_changed(app);
    const bool is_new = announce(*record, version);
    if (is_new || asked == Asked::Yes) show_update_window(app, asked == Asked::Yes);
}

bool could_not_start_here(fw::App& app, const std::string& version) {
    auto installed = installed_folder(app);
    return installed && fw::UpdateTransaction(*installed).failed_here(version);
}

void act_on_release(fw::App& app, Asked asked, const std::string& running,
                    const std::string& channel, const std::string& list,
                    const std::string& list_bytes, const Manifest& manifest,
                    const ReleaseVerdict& verdict) {
    auto updater = configure_updater(app, list, manifest);
    if (!updater) return report_updater_failure(app, asked, running, updater.error());
    auto found = (*updater)->check();
    if (!found) return report_updater_failure(app, asked, running, found.error());
    if (!*found) return;
    // Another version text is dropped quietly, as the verdict was about the
    // listed version; another installer under the listed version is a
    // failure, which a check the user asked for shows.
    if ((*found)->version != manifest.version) return;
    if (!is_listed_release(**found, manifest, listed_installer(list_bytes, kPlatformKey))) {
        diagnostic(
            "the updater's release differs from the verified list (its address or signature)");
        if (asked == Asked::Yes) {
            set_status(app, status::Failed{"", running, kNotTheListedRelease});
            show_update_window(app, Focus::Take);
        }
        return;
    }

    // A version that could not start here is not installed, nor gone back to, by the schedule
    // again; a check the user asked for offers it, saying so (a go-back has nothing to offer:
    // the window says why it is not made). A release refused before its swap in this run is not
    // offered by the schedule again either, so that the notice saying why stays.
    const std::string& version = (*found)->version;
    const bool failed_here = could_not_start_here(app, version);
    if (asked == Asked::No && (failed_here || updates(app)->refused.with([&](auto& refused) {
            return refused.contains(version);
        }))) {
        diagnostic("Brindlecove " + version + " is not offered again by itself (" +
                   (failed_here ? "it could not start here before" : "its install was refused") +
                   ")");
        return;
    }
    if (failed_here && std::holds_alternative<verdict::PulledGoBack>(verdict)) {
        set_status(app, status::Failed{version, running, did_not_start_text(version, running)});
        show_update_window(app, Focus::Take);
        return;
    }

    if (const auto* back = std::get_if<verdict::PulledGoBack>(&verdict)) {
        // A go-back already under way goes on; the user who asked sees it.
        const bool under_way = updates(app)->going_back.with([](bool& going) { return going; });
        if (under_way) {
            if (asked == Asked::Yes) show_update_window(app, Focus::Take);
            return;
        }
        start_going_back(app, std::move(**found), GoBack{running, back->to, back->pulled.why});
        return;
    }
    offer_release(app, asked, std::move(**found), manifest, channel, failed_here);
}

}  // namespace

void start_check(fw::App& app, Asked asked) {
    fw::App* handle = &app;
    app.spawn_blocking([handle, asked] { check_task(*handle, asked); });
}

void start_check(fw::App& app, bool asked) {
    start_check(app, asked ? Asked::Yes : Asked::No);
}

void check_task(fw::App& app, Asked asked) {
    // What this check works with, read once.
    const std::string running = running_version(app);
    const auto data_dir = shell::app_state(app)->data_dir;
    const UpdateFile file = load_update_file(data_dir);
    const std::string channel = file.channel;
    std::optional<std::uint64_t> stored;
    if (auto found = file.sequence.find(channel); found != file.sequence.end())
        stored = found->second;

    // Where lists come from and the key that signs them.
    auto source = update_source(updater_plugin_settings(app), process_env);
    if (!source) return report_check_failure(app, asked, running, source.error());

    // The list and its signature; a missing signature is refused below.
    const std::string list = list_address(source->base, channel);
    auto list_bytes = fetch_text(list);
    if (!list_bytes) {
        return report_check_failure(
            app, asked, running,
            "could not read the " + channel + " channel: " + list_bytes.error());
    }
    auto signature = fetch_text(signature_address(list));
    const std::string signature_text = signature ? utf8::replace_invalid(*signature) : "";

    // Verified before anything of it is believed or stored.
    auto manifest =
        verify_channel_list(*list_bytes, signature_text, source->pubkey, channel, stored);
    if (!manifest) {
        return report_check_failure(app, asked, running,
                                    "The release place could not be verified (" + manifest.error() +
                                        "), so nothing was offered.");
    }
    record_accepted_sequence(data_dir, channel, manifest->info.sequence);

    // The verdict and its line.
    const ReleaseVerdict verdict = judge_release(*manifest, running);
    record_last_check(app, true, check_line(verdict, running, channel));

    // Act on it; nothing further goes into the last check.
    if (std::holds_alternative<verdict::Newest>(verdict) ||
        std::holds_alternative<verdict::Ahead>(verdict)) {
        act_on_no_release(app, asked, running, channel, verdict);
    } else if (const auto* pulled = std::get_if<verdict::PulledNothing>(&verdict)) {
        act_on_pulled_nothing(app, asked, running, *pulled);
    } else {
        act_on_release(app, asked, running, channel, list, *list_bytes, *manifest, verdict);
    }
}

Result<std::shared_ptr<AppUpdater>> configure_updater(fw::App& app, const std::string& list_address,
                                                      const Manifest& manifest) {
    Manifest copy = manifest;
    if (!url::parse(list_address))
        return fail("the list address " + list_address + " is not a valid URL");
    return updater_factory(app)->for_check(app, list_address, release_comparator(std::move(copy)));
}

status::Ready ready_status(const fw::App& app, const Manifest& manifest,
                           const std::string& channel) {
    status::Ready ready;
    ready.version = manifest.version;
    ready.current = running_version(app);
    ready.channel = channel;
    ready.notes = manifest.notes;
    if (manifest.info.notes) {
        ready.title = manifest.info.notes->title;
        ready.points = manifest.info.notes->points;
        ready.fixes = manifest.info.notes->fixes;
    }
    return ready;
}

std::optional<ListedInstaller> listed_installer(std::string_view list_bytes,
                                                std::string_view platform_key) {
    const auto parsed = bc::json::parse_bounded(list_bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& document = *parsed;
    const nlohmann::json* entry = &document;
    if (auto platforms = document.find("platforms");
        platforms != document.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return std::nullopt;
        auto found = platforms->find(std::string(platform_key));
        if (found == platforms->end() || !found->is_object()) return std::nullopt;
        entry = &*found;
    }
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || signature == entry->end() || !url->is_string() ||
        !signature->is_string())
        return std::nullopt;
    return ListedInstaller{url->get<std::string>(), signature->get<std::string>()};
}

bool switch_channel(fw::App& app, const std::string& channel) {
    const auto data_dir = shell::app_state(app)->data_dir;
    if (load_update_file(data_dir).channel == channel) return false;

    std::optional<std::uint64_t> check_asked;
    (void)change_update_file(data_dir, [&](UpdateFile& record) {
        record.channel = channel;
        check_asked = record.check_asked;
    });
    auto record = updates(app);
    // The schedule must not take our own change for one of another program.
    record->seen.set(Seen{channel, check_asked});
    record->offer.set(std::nullopt);
    // What the window shows and a restart installs must be the new channel's release.
    forget_other_channel_download(app);
    tell_offer_changed(app);
    return true;
}

}  // namespace bc::update
