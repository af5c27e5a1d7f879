#pragma once
// Asks the web process of a view whether a navigation the view is deciding
// on is for the page itself or for a frame inside it; the engine's policy
// question does not say. Runs on the loop thread; the answer comes later on
// the loop thread.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "framework/app.h"

namespace bc::fw::gtk {

// A view whose web process gives no answer (it ended, or the guard's module
// is missing) gets Sub: a frame's load never opens anything, so a missing
// answer cannot either.
void ask_frame(WebKitWebView* view, const std::string& url, bool redirect,
               std::function<void(NavigationFrame)> answer);

}  // namespace bc::fw::gtk
