#pragma once
// The bodies of the shell's commands and the dispatcher that the command
// bridge hands every allowed call to. All run on the event-loop thread.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"

namespace bc::shell {

// The fixed answer of `ready`.
fw::Json ready_reply();

fw::Json ready(fw::App& app, const std::optional<std::string>& version);
void needs_count(fw::App& app, uint32_t n, std::optional<uint32_t> sessions);
void typing(fw::App& app);
void notify(fw::App& app, const std::string& key, const std::string& title, const std::string& body,
            const std::string& path);
void retry(fw::App& app);
void open_logs(fw::App& app);

// Quit: with no sessions stops the service and exits with code 0; otherwise
// opens (or focuses) the quit window.
void request_quit(fw::App& app);
void cancel_quit(fw::App& app);

// The dispatcher: true when it handled (and answers) the call.
bool invoke_handler(fw::App& app, fw::Invocation& call);

}  // namespace bc::shell
