/*
 * Turns brindlecove: addresses into in-app paths and delivers them to the main window.
 * deep_link_path normalises the address, sends anything unsafe or outside a fixed set of first
 * segments to /queue, and keeps the query. Both listeners pick the first address that yields a
 * path and hand it to go_to_path. That function navigates the service page when it is up, and
 * otherwise stores the path in State and brings the page back.
 */
#include "shell/deep_links.h"

#include <array>

#include "shell/page_recovery.h"
#include "shell/pages.h"
#include "shell/state.h"
#include "support/strict_json.h"
#include "support/url.h"

namespace bc::shell {

namespace {

// The only first segments accepted; any other first segment leads to the fallback path.
constexpr std::array<std::string_view, 9> kAcceptedSegments{
    "p", "me", "queue", "audit", "users", "sessions", "projects", "resources", "containers"};

constexpr const char* kFallbackPath = "/queue";

// Splits at every slash, so empty segments are looked at too: "/a/../b" gives "", "a", "..", "b"
// and returns true.
bool has_dot_dot_segment(std::string_view path) {
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

std::optional<std::string> deep_link_path(std::string_view text) {
    auto address = url::parse(text);
    if (!address || address->scheme != "brindlecove") return std::nullopt;

    std::string path = address->pathname();
    if (address->host && !address->host->empty()) path = "/" + *address->host + path;
    while (!path.empty() && path.back() == '/') path.pop_back();

    // An address without "//" after the scheme has an opaque path
    // ("brindlecove:x/queue"): text before any slash is no in-app place.
    if (!path.empty() && path.front() != '/') return std::string(kFallbackPath);
    if (path.find("//") != std::string::npos || path.find('\\') != std::string::npos ||
        has_dot_dot_segment(path))
        return std::string(kFallbackPath);
    // Only an address with nothing left after stripping opens the root.
    if (path.empty()) return std::string("/");

    // The path starts with a slash here, so first_slash is 0 and first is the text up to the next
    // slash; an empty first segment is never accepted.
    const size_t first_slash = path.find('/');
    std::string_view first;
    if (first_slash != std::string::npos) {
        const size_t next = path.find('/', first_slash + 1);
        first = std::string_view(path).substr(
            first_slash + 1, next == std::string::npos ? next : next - first_slash - 1);
    }
    bool accepted = false;
    for (auto segment : kAcceptedSegments) accepted = accepted || segment == first;
    if (!accepted) return std::string(kFallbackPath);

    if (address->query && !address->query->empty()) return path + "?" + *address->query;
    return path;
}

std::optional<std::string> first_deep_link_path(const std::vector<std::string>& texts) {
    for (const auto& text : texts)
        if (auto path = deep_link_path(text)) return path;
    return std::nullopt;
}

void go_to_path(fw::App& app, const std::string& path) {
    show_main_window(app);
    const bool ready = service_page_up(app);
    if (!ready) {
        auto state = app_state(app);
        std::lock_guard lock(state->mutex);
        state->pending_path = path;
    }
    // Kept for the page's `ready`, or delivered by its entry when its page is
    // wanted now (a paused page, a running service's page not loading).
    if (!ready) {
        bring_back_service_page(app);
        return;
    }
    if (auto window = app.window(kMainWindow))
        (void)window->emit("navigate", fw::Json{{"path", path}});
}

void on_deep_link(fw::App& app, const std::string& payload) {
    auto parsed = json::parse_bounded(payload);
    if (!parsed || !parsed->is_array()) return;
    // One non-string element rejects the whole payload before anything is opened.
    for (const auto& address : *parsed)
        if (!address.is_string()) return;
    for (const auto& address : *parsed) {
        if (auto path = deep_link_path(address.get<std::string>())) {
            go_to_path(app, *path);
            return;
        }
    }
}

void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string&) {
    if (auto path = first_deep_link_path(args)) {
        go_to_path(app, *path);
        return;
    }
    show_main_window(app);
    bring_back_service_page(app);
}

}  // namespace bc::shell
