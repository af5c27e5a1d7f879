/*
 * Decides what a verified channel list means for the running version. Versions compare as semver
 * after leading "v"s are removed, and as raw bytes when either string does not parse.
 * `judge_release` finds out whether the running version was pulled and what the list offers for
 * this platform, and picks one of five verdicts. `check_line` turns a verdict into the sentence
 * for the user. `accepts_release`, wrapped by `release_comparator`, lets the updater install only
 * the exact version that the verdict chose.
 */
#include "update/judgement.h"

#include <optional>

namespace bc::update {
namespace {

// Removes every leading "v", so "vv1.2.3" becomes "1.2.3".
std::string_view strip_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

std::weak_ordering from_int(int order) {
    if (order < 0) return std::weak_ordering::less;
    if (order > 0) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// The list's release for this platform, if it offers one.
std::optional<std::string> release_of(const Manifest& manifest) {
    if (manifest.info.empty) return std::nullopt;
    // A list with no platform table offers its version everywhere; a table without this platform's
    // key offers nothing.
    if (manifest.platforms && !manifest.platforms->contains(std::string(kPlatformKey))) {
        return std::nullopt;
    }
    return manifest.version;
}

}  // namespace

// "v1.10.0" against "1.9.0" parses on both sides and is greater. If either side fails to parse,
// the unstripped strings are compared instead, so "v2" is greater than "10" because 'v' is greater
// than '1'.
std::weak_ordering compare_versions(std::string_view a, std::string_view b) {
    const auto version_a = semver::parse(strip_leading_v(a));
    const auto version_b = semver::parse(strip_leading_v(b));
    if (version_a && version_b) return from_int(semver::compare(*version_a, *version_b));
    // string_view compares bytes as unsigned, the shorter prefix first.
    return from_int(a.compare(b));
}

ReleaseVerdict judge_release(const Manifest& manifest, std::string_view running) {
    const Pulled* pulled = nullptr;
    // The first pulled entry equal to the running version under compare_versions wins.
    for (const Pulled& entry : manifest.info.pulled) {
        if (compare_versions(entry.version, running) == 0) {
            pulled = &entry;
            break;
        }
    }
    const std::optional<std::string> release = release_of(manifest);

    if (!pulled) {
        if (!release) return verdict::Newest{};
        const auto order = compare_versions(*release, running);
        if (order > 0) return verdict::Newer{*release};
        if (order == 0) return verdict::Newest{};
        // The running version is newer than anything the list offers.
        return verdict::Ahead{*release};
    }
    // With no_going_back set, even an older offered release is not taken.
    if (!release || pulled->no_going_back) return verdict::PulledNothing{*pulled};
    const auto order = compare_versions(*release, running);
    // A newer release is still offered to a pulled version, ahead of any go-back.
    if (order > 0) return verdict::Newer{*release};
    if (order == 0) return verdict::PulledNothing{*pulled};
    return verdict::PulledGoBack{*release, *pulled};
}

std::string check_line(const ReleaseVerdict& verdict, std::string_view running,
                       std::string_view channel) {
    const std::string run(running);
    const std::string ch(channel);
    // Holds references to the local strings above, which outlive the `std::visit` call.
    struct Line {
        const std::string& run;
        const std::string& ch;
        std::string operator()(const verdict::Newer& v) const {
            return "Brindlecove " + v.version + " is out on " + ch + " (this is " + run + ").";
        }
        std::string operator()(const verdict::Newest&) const {
            return "Brindlecove " + run + " is the newest on " + ch + ".";
        }
        std::string operator()(const verdict::Ahead& v) const {
            return "You are on " + run + ", newer than " + ch + " (" + v.version +
                   "). You will get " + ch + "'s next version.";
        }
        std::string operator()(const verdict::PulledGoBack& v) const {
            return "Brindlecove " + run + " was pulled: " + v.pulled.why + " Going back to " +
                   v.to + ".";
        }
        std::string operator()(const verdict::PulledNothing& v) const {
            return "Brindlecove " + run + " was pulled: " + v.pulled.why +
                   " There is no earlier version to go back to.";
        }
    };
    return std::visit(Line{run, ch}, verdict);
}

bool accepts_release(const Manifest& manifest, std::string_view running,
                     std::string_view candidate) {
    const ReleaseVerdict verdict = judge_release(manifest, running);
    // Only a Newer or PulledGoBack verdict accepts anything, and only a candidate equal to the
    // version it names.
    if (const auto* newer = std::get_if<verdict::Newer>(&verdict)) {
        return compare_versions(newer->version, candidate) == 0;
    }
    if (const auto* back = std::get_if<verdict::PulledGoBack>(&verdict)) {
        return compare_versions(back->to, candidate) == 0;
    }
    return false;
}

ReleaseComparator release_comparator(Manifest manifest) {
    // The lambda owns the manifest, so the comparator stays valid after the caller's copy is gone;
    // both versions are turned back into strings for accepts_release.
    return [manifest = std::move(manifest)](const semver::Version& running,
                                            const semver::Version& release) {
        return accepts_release(manifest, semver::to_string(running), semver::to_string(release));
    };
}

}  // namespace bc::update
