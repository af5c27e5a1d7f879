#pragma once
// The bodies of the commands that concern only the shell: the page's
// readiness, typing, retry, the logs folder and quitting. All run on the
// event-loop thread.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"

namespace bc::shell {

// The fixed answer of `ready`.
fw::Json ready_reply();

fw::Json ready(fw::App& app, const std::optional<std::string>& version);
void typing(fw::App& app);
void retry(fw::App& app);
void open_logs(fw::App& app);

// Quit: with no sessions stops the service and exits with code 0; otherwise
// opens (or focuses) the quit window.
void request_quit(fw::App& app);
// Quits at once: later starts wait for this instance to end, the service
// stops, the program ends.
void quit_now(fw::App& app);
void cancel_quit(fw::App& app);

}  // namespace bc::shell
