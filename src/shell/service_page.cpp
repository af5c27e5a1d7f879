#include "shell/service_page.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "context/authority.h"
#include "framework/bridge.h"
#include "shell/page_load.h"
#include "shell/pages.h"
#include "shell/state.h"

namespace bc::shell {

namespace {

constexpr const char* kLocalScheme = "app";
constexpr const char* kLocalHost = "pages.invalid";
constexpr const char* kEntryPath = "/api/desktop/enter";

// An origin text with the scheme's default port left out, the way a parsed
// address writes its own origin.
std::string normalised_origin(const std::string& origin) {
    auto parsed = url::parse(origin + "/");
    return parsed ? parsed->origin() : origin;
}

}  // namespace

std::string service_origin(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::string entry_url(uint16_t port, const std::string& token, const std::string& to) {
    const std::string text = service_origin(port) + kEntryPath +
                             "?token=" + url::form_urlencode(token) +
                             "&to=" + url::form_urlencode(to);
    auto parsed = url::parse(text);
    if (!parsed) {
        std::fprintf(stderr, "the entry address does not parse\n");
        std::abort();
    }
    return parsed->href();
}

bool same_origin(const url::Url& address, const std::string& origin) {
    return address.origin() == normalised_origin(origin);
}

// The order matters: local scheme, local host, service origin, about:blank, then the schemes
// handed out. With no origin known, a service address falls to Outside as any http one does.
UrlClass classify_url(const url::Url& address, const std::optional<std::string>& origin) {
    if (address.scheme == kLocalScheme) return UrlClass::InApp;
    if (address.host && *address.host == kLocalHost) return UrlClass::InApp;
    if (origin && same_origin(address, *origin)) return UrlClass::InApp;
    if (address.href() == "about:blank") return UrlClass::InApp;
    if (address.scheme == "http" || address.scheme == "https" || address.scheme == "mailto")
        return UrlClass::Outside;
    return UrlClass::Refused;
}

std::optional<std::string> service_page_path(const std::string& address, uint16_t port) {
    auto parsed = url::parse(address);
    if (!parsed || !same_origin(*parsed, service_origin(port))) return std::nullopt;
    const std::string path = parsed->pathname();
    if (path == kEntryPath || path.empty() || path.starts_with("//")) return "/";
    return path + parsed->search();
}

Result<> open_service_page(fw::App& app, uint16_t port, const std::string& token,
                           const std::string& to, StartKind kind) {
    const std::string origin = service_origin(port);
    // Any path on this origin gets these commands, in window "main" only; the grant is named by
    // its port.
    ctx::RemoteGrant grant{
        "brindlecove-page-" + std::to_string(port),
        origin + "/*",
        {kMainWindow},
        {"allow-notify", "allow-needs-count", "allow-ready", "allow-typing",
         "core:event:allow-listen", "core:event:allow-unlisten"},
    };
    // A grant that cannot be added stops the entry before any load, with its error.
    if (auto added = app.add_remote_grant(grant); !added) return added;

    auto window = app.window(kMainWindow);
    // With no window "main", nothing is loaded and the entry counts as done.
    if (!window) return {};
    // A path a deep link left while the page was not up wins over the
    // caller's; it is delivered by this entry and not again by `ready`.
    std::string path = to;
    {
        auto state = app_state(app);
        std::lock_guard lock(state->mutex);
        if (state->pending_path) path = *std::exchange(state->pending_path, std::nullopt);
    }
    // Every entry, a restart's on the same origin included, is a load with
    // its deadline: a page kept from the service that went down would look
    // fine while nothing answers it.
    service_page_entering(app, kind);
    return window->navigate(entry_url(port, token, path));
}

namespace {

std::optional<std::string> current_service_origin(fw::App& app) {
    auto state = app_state(app);
    std::lock_guard lock(state->mutex);
    if (state->port) return service_origin(*state->port);
    return std::nullopt;
}

}  // namespace

fw::NavigationDecision on_main_navigation(fw::App& app, const std::string& address) {
    const auto origin = current_service_origin(app);
    auto parsed = url::parse(address);
    if (!parsed) return fw::NavigationDecision::Refuse;
    switch (classify_url(*parsed, origin)) {
        case UrlClass::InApp:
            return fw::NavigationDecision::Allow;
        // The address is given to the default program, and the window itself does not go there;
        // the open's result is ignored.
        case UrlClass::Outside:
            (void)app.open_url(address);
            return fw::NavigationDecision::Refuse;
        case UrlClass::Refused:
            break;
    }
    return fw::NavigationDecision::Refuse;
}

fw::NavigationDecision guard_navigation(fw::App& app, const fw::Navigation& navigation) {
    using fw::NavigationDecision;
    using fw::NavigationFrame;
    if (navigation.url == "about:srcdoc") {
        // A frame's inline document loads on its own, never through a link.
        if (navigation.user_click) return NavigationDecision::Refuse;
        switch (navigation.frame) {
            case NavigationFrame::Sub:
                return NavigationDecision::Allow;
            case NavigationFrame::Main:
                return NavigationDecision::Refuse;
            case NavigationFrame::Unknown:
                return NavigationDecision::AskFrame;
        }
    }
    // A main-frame navigation or any clicked one is judged as the window's own, which may open an
    // outside address.
    if (navigation.frame == NavigationFrame::Main || navigation.user_click)
        return on_main_navigation(app, navigation.url);
    auto parsed = url::parse(navigation.url);
    if (!parsed) return NavigationDecision::Refuse;
    switch (classify_url(*parsed, current_service_origin(app))) {
        case UrlClass::InApp:
            return NavigationDecision::Allow;
        case UrlClass::Outside:
            // Only the page's own navigations go to the default program.
            return navigation.frame == NavigationFrame::Sub ? NavigationDecision::Refuse
                                                            : NavigationDecision::AskFrame;
        case UrlClass::Refused:
            break;
    }
    return NavigationDecision::Refuse;
}

void on_main_new_window(fw::App& app, const std::string& address) {
    auto parsed = url::parse(address);
    // No window is made here. No origin is given, so an http address on the service is Outside too
    // and opens in the default program; local pages are dropped.
    if (parsed && classify_url(*parsed, std::nullopt) == UrlClass::Outside)
        (void)app.open_url(address);
}

}  // namespace bc::shell
