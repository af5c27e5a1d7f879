#pragma once
// The service's page in window "main": its run-time permission grant, its
// entry address, and the guard that keeps every other address out of the
// window.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"
#include "support/url.h"

namespace bc::shell {

enum class UrlClass { InApp, Outside, Refused };
// First: a start from the start gate; Restart: an automatic restart after a
// stop; Reentry: the running service's page entered again after it failed.
enum class StartKind { First, Restart, Reentry };

// "http://127.0.0.1:{port}".
std::string service_origin(uint16_t port);

// The entry address of a start: the origin, "/api/desktop/enter", then
// "token" and "to" form-encoded.
std::string entry_url(uint16_t port, const std::string& token, const std::string& to);

// True when the address's origin is that origin. The scheme's default port is
// written out on neither side, so a service on port 80 compares equal to its
// own addresses.
bool same_origin(const url::Url& address, const std::string& origin);

UrlClass classify_url(const url::Url& address, const std::optional<std::string>& service_origin);

// The in-app path of an address on the service origin of `port`: its path
// and query, or "/" while it is still the entry address; none for an address
// elsewhere.
std::optional<std::string> service_page_path(const std::string& address, uint16_t port);

// Grants the service origin its four commands and the event listen, then
// leads window "main" to the entry address at `to`, or at the path a deep
// link left waiting (State's `pending_path`, taken here). Every call
// navigates, a restart's on the same origin too, and begins the page's load
// with its deadline (page_load.h), or goes on with the load under way for a
// re-entry: this is the one way into the service page.
Result<> open_service_page(fw::App& app, uint16_t port, const std::string& token,
                           const std::string& to, StartKind kind);

fw::NavigationDecision on_main_navigation(fw::App& app, const std::string& address);
// The main window's navigation handler for the page and every frame in it.
// The page's own navigations and the user's clicks on links (in the page or
// in a frame) follow on_main_navigation. A frame's own loads never open the
// system's default program: a frame may show in-app addresses only, and an
// outside one leaves it empty. "about:srcdoc" (a frame's inline document) is
// allowed for frames only.
fw::NavigationDecision guard_navigation(fw::App& app, const fw::Navigation& navigation);
void on_main_new_window(fw::App& app, const std::string& address);

}  // namespace bc::shell
