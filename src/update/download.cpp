/*
 * Turns a release on offer into a downloaded installer and then into an installed, restarted
 * application, with every step reported only through the update status kept in `updates(app)`.
 * Commands on the event loop (`update_now`, `update_restart`) hand the slow work to the blocking
 * pool. `download_task` parks a verified installer in `download`, and `update_restart` takes it
 * out again for `install_and_restart`. A channel switch bumps `channel_switches`; a running
 * download compares that counter after each chunk and aborts when it has moved.
 */
#include "update/download.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "shell/state.h"
#include "shell/supervisor.h"
#include "update/app_updater.h"
#include "update/update_check.h"

namespace bc::update {

namespace {

// Unicode White_Space in UTF-8, the characters a trim removes.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view trim_white_space(std::string_view text) {
    // Repeats whole passes until one removes nothing, because each pass drops at most one match
    // per table entry from each end; "  x\t\n" needs two passes for the two leading spaces.
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::string_view space : kWhiteSpace) {
            if (text.starts_with(space)) text.remove_prefix(space.size()), trimmed = true;
            if (text.ends_with(space)) text.remove_suffix(space.size()), trimmed = true;
        }
    }
    return text;
}

// Lower case as far as the three marker words can tell: of all characters
// outside ASCII, only the Kelvin sign lower-cases to an ASCII letter of them
// ("k"); every other non-ASCII character stays non-ASCII when lower-cased.
std::string marker_lower_case(std::string_view text) {
    std::string lower;
    lower.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The Kelvin sign is three bytes; adding 2 here plus the loop's own increment skips all
        // three.
        if (text.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
            lower.push_back('k');
            i += 2;
            continue;
        }
        const char c = text[i];
        // Only ASCII A-Z is changed; every other byte, including each byte of a multi-byte UTF-8
        // character, is copied as it is.
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return lower;
}

}  // namespace

std::string download_error_text(std::string_view failure) {
    // Matching runs on the lower-cased copy, so "Bad SIGNATURE" counts, while the text shown below
    // is the original, only trimmed.
    const std::string lower = marker_lower_case(failure);
    if (lower.find("signature") != std::string::npos ||
        lower.find("minisign") != std::string::npos ||
        lower.find("public key") != std::string::npos) {
        return "The download is not a real Brindlecove release, so it was thrown away.";
    }
    return "The download did not finish (" + std::string(trim_white_space(failure)) + ").";
}

void update_now(fw::App& app) {
    // No offer means there is nothing to download, so the press becomes a user-requested check
    // instead.
    std::optional<Release> release = updates(app)->offer.get();
    if (!release) {
        // The check the user asked for reports its own status.
        start_check(app, Asked::Yes);
        return;
    }
    std::string version = release->version;
    // The status shows "downloading" with 0 of 0 bytes before the task is even scheduled, so the
    // window reacts at once.
    set_status(app, status::Downloading{version, 0, 0});
    fw::App* handle = &app;
    app.spawn_blocking([handle, release = std::move(*release), version = std::move(version)] {
        download_task(*handle, release, version);
    });
}

std::string cannot_update_here(const std::string& folder) {
    std::string text(kCannotUpdateHere);
    // Replaces the first "{}" with the folder; kCannotUpdateHere holds exactly one, so `find`
    // finds it.
    return text.replace(text.find("{}"), 2, folder);
}

void forget_other_channel_download(fw::App& app) {
    auto record = updates(app);
    // Bumping this counter is what running download tasks watch: their next chunk sees a changed
    // value and throws.
    record->channel_switches.with([](std::uint64_t& count) { ++count; });
    record->download.set(std::nullopt);
    const bool under_way = record->status.with([](const UpdateStatus& status) {
        return std::holds_alternative<status::Downloading>(status) ||
               std::holds_alternative<status::Restart>(status);
    });
    // Only these two statuses are reset; a failure or any other status is left as it is.
    if (under_way) set_status(*record, status::Idle{});
}

void download_task(fw::App& app, Release release, std::string version) {
    auto record = updates(app);
    // The counter as it was when this download began; any later change means the channel was
    // switched.
    const std::uint64_t channel = record->channel_switches.get();
    const auto switched = [&] { return record->channel_switches.get() != channel; };
    std::uint64_t got = 0;
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        // Ends the transfer: the release belongs to the channel the user left.
        if (switched()) throw std::runtime_error("the release channel changed");
        got += length;
        // A total of 0 stands for an unknown size.
        set_status(app, status::Downloading{version, got, total.value_or(0)});
    };
    auto installer = updater_factory(app)->for_release(app)->download(release, on_chunk, [] {});
    // After a switch the result is dropped silently, whether it succeeded or failed;
    // forget_other_channel_download has already cleared the kept installer and set the status.
    if (switched()) return;
    if (!installer) {
        // Whatever `download` held stays; a rejected download is dropped here.
        set_status(app, status::Failed{version, running_version(app),
                                       download_error_text(installer.error())});
        return;
    }
    updates(app)->download.set(std::move(*installer));
    // The running sessions go into the status with the "restart" state.
    set_status(app, status::Restart{version, shell::running_sessions(app)});
}

void update_restart(fw::App& app) {
    auto record = updates(app);
    std::optional<Release> release = record->offer.get();
    std::optional<std::vector<std::uint8_t>> installer =
        record->download.with([](auto& kept) { return std::exchange(kept, std::nullopt); });
    if (!release || !installer) return;
    fw::App* handle = &app;
    app.spawn_blocking([handle, release = std::move(*release), installer = std::move(*installer)] {
        install_and_restart(*handle, release, installer);
    });
}

void install_and_restart(fw::App& app, const Release& release,
                         std::vector<std::uint8_t> installer) {
    auto record = updates(app);
    auto updater = updater_factory(app)->for_release(app);
    // Found out before anything stops: the service keeps running.
    if (auto writable = updater->can_install(); !writable) {
        set_status(*record, status::Failed{release.version, running_version(app),
                                           cannot_update_here(writable.error())});
        return;
    }
    // Its failure text is shown unchanged.
    if (auto free = updater->record_free(); !free) {
        set_status(*record, status::Failed{release.version, running_version(app), free.error()});
        return;
    }
    // The service stops only after both checks pass, so a refusal above leaves it running.
    shell::stop_runtime(app);
    auto installed = updater->install(release, installer);
    // Releases the installer's memory before either the restart or the failure path.
    installer = std::vector<std::uint8_t>();
    if (installed) {
        app.restart();
        return;
    }
    // The schedule does not offer it again in this run: the sentence stays until the user acts.
    record->refused.with([&](auto& refused) { refused.insert(release.version); });
    set_status(*record, status::Failed{release.version, running_version(app),
                                       "It could not be installed (" + installed.error() + ")."});
    // The prerequisite check runs again and starts the service.
    shell::resume_after_failed_install(app);
}

}  // namespace bc::update
