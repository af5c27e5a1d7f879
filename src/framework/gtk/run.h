#pragma once
// Entry into the real desktop backend. This header is free of GTK types so the
// program's entry point can include it.
#include <functional>
#include <memory>

#include "context/app_context.h"
#include "framework/app.h"

namespace bc::fw {

// Builds the application context from the theme's large-icon size and an icon
// decoder that this backend supplies.
using ContextFactory = std::function<std::shared_ptr<const ctx::AppContext>(
    int large_icon_size, ctx::IconDecoder decode)>;

// Starts GTK and WebKit, builds the context, runs the setup hook once the loop
// is ready and then the event loop until the application exits. Gives the exit
// code.
int run_desktop(Builder builder, ContextFactory build_context, int argc, char** argv);

}  // namespace bc::fw
