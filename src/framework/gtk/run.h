#pragma once
// Entry into the real desktop backend. This header is free of GTK types so the
// program's entry point can include it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "framework/app.h"
#include "framework/single_instance.h"

namespace bc::fw {

// Builds the application context from the theme's large-icon size and an icon
// decoder that this backend supplies.
using ContextFactory = std::function<std::shared_ptr<const ctx::AppContext>(
    int large_icon_size, ctx::IconDecoder decode)>;

// Before any toolkit starts: adopts the instance the launcher claimed and
// handed on (kInstanceFdsVariable), or else hands the arguments, working
// folder and activation token to the running instance of this data folder
// and gives the exit code, or becomes the first instance (`server` set and
// none given). A start that can neither be the instance nor reach it says
// why on standard error and, with a display, in a window, and gives 1.
std::optional<int> claim_or_hand_over(const std::vector<std::string>& args,
                                      std::unique_ptr<InstanceServer>& server);

// Hands over to a running instance first (see above); otherwise starts GTK and WebKit, builds the
// context, runs the setup hook once the loop is ready and then the event loop until the application
// exits. Gives the exit code.
int run_desktop(Builder builder, ContextFactory build_context, int argc, char** argv);

}  // namespace bc::fw
