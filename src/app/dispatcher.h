#pragma once
// The dispatcher the command bridge hands every allowed call to, and the
// command bodies that reach more than one subsystem. All run on the
// event-loop thread.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"

namespace bc::app {

void needs_count(fw::App& app, uint32_t n, std::optional<uint32_t> sessions);
void notify(fw::App& app, const std::string& title, const std::string& body,
            const std::string& path);

// Every command a page may call, by name, each with its argument reader.
fw::CommandTable command_table();

}  // namespace bc::app
