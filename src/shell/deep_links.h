#pragma once
// Deep links (brindlecove: addresses) and the delivery of in-app paths to the
// service page.
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace bc::shell {

// The in-app path a deep link leads to; none when the text is not a
// brindlecove address. Unsafe or unknown places lead to "/queue".
std::optional<std::string> deep_link_path(std::string_view text);
std::optional<std::string> first_deep_link_path(const std::vector<std::string>& texts);

// The listener of "deep-link://new-url": the payload is the JSON array of the
// addresses handed over; the first that leads to a path is opened.
void on_deep_link(fw::App& app, const std::string& payload);

// A second start of the program: the first argument that is a deep link is
// opened; with none, the main window comes forward, and a page of it that is
// paused is loaded again at once. The working folder is not used. Event-loop
// thread.
void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Shows the main window and hands the path to the service page, or keeps it
// for the page's next entry or `ready` when the page is not up
// (service_page_up); a paused page, or a running service's page not up and
// not loading, is then entered at once at the path. Any thread.
void go_to_path(fw::App& app, const std::string& path);

}  // namespace bc::shell
