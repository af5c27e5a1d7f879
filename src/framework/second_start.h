#pragma once
// What a second start of the program hands to the running instance, and what
// the running instance does with it: the deep-link step, then the
// application's second-start handler.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace bc::fw {

// Messages above this size are dropped unread: a second start sends a few
// arguments, never megabytes.
inline constexpr std::size_t kMaxSecondStartBytes = 64 * 1024;

struct SecondStart {
    std::vector<std::string> args;  // the program's path first
    std::string cwd;
    // The second start's XDG_ACTIVATION_TOKEN, or else its DESKTOP_STARTUP_ID:
    // what lets the running instance raise its window; empty when it had none.
    std::string activation_token = {};
    bool operator==(const SecondStart&) const = default;
};

// The activation token in an environment like the process's own: the
// XDG_ACTIVATION_TOKEN when set, the DESKTOP_STARTUP_ID otherwise.
std::string activation_token_from(const char* xdg_activation_token, const char* desktop_startup_id);

// The message text: {"args": [...], "cwd": "...", "activation_token": "..."}
// (the token only when there is one). Bytes that are not UTF-8 become U+FFFD.
std::string encode_second_start(const SecondStart& start);

// None when the text is longer than kMaxSecondStartBytes, is not one JSON
// object with "args" (texts), "cwd" (a text) and optionally
// "activation_token" (a text), or has anything after it.
std::optional<SecondStart> decode_second_start(std::string_view text);

// The schemes of the deep-link settings ("desktop": {"schemes": [...]}), in
// lower case; texts only.
std::vector<std::string> deep_link_schemes(const Json& deep_link_settings);

// The deep-link step of a second start: when the arguments are the program's
// path and exactly one address of one of the schemes, the JSON array text of
// that address; none otherwise.
std::optional<std::string> deep_link_event_payload(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& schemes);

// On the event-loop thread: hands the activation token to the application,
// emits kDeepLinkEvent when the deep-link step gives a payload, then runs the
// handler (when there is one).
void deliver_second_start(App& app, const SecondInstanceHandler& handler,
                          const std::vector<std::string>& schemes, const SecondStart& start);

}  // namespace bc::fw
