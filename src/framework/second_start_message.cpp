// The second start's message: its own file, so that a launcher that only
// claims the instance links none of the deep-link machinery (URL parsing
// brings the ICU libraries).
#include "framework/second_start.h"
#include "support/strict_json.h"

namespace bc::fw {

std::string activation_token_from(const char* xdg_activation_token,
                                  const char* desktop_startup_id) {
    // An empty variable counts as unset, so an empty XDG_ACTIVATION_TOKEN falls back to
    // DESKTOP_STARTUP_ID.
    if (xdg_activation_token && *xdg_activation_token) return xdg_activation_token;
    if (desktop_startup_id && *desktop_startup_id) return desktop_startup_id;
    return {};
}

std::string encode_second_start(const SecondStart& start) {
    nlohmann::json message = {{"args", start.args}, {"cwd", start.cwd}};
    // The key is left out when the token is empty; decoding then gives an empty token again, so
    // the start compares equal after a round trip.
    if (!start.activation_token.empty()) message["activation_token"] = start.activation_token;
    // Invalid UTF-8 in an argument becomes U+FFFD instead of making dump throw.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SecondStart> decode_second_start(std::string_view text) {
    // The size is checked before parsing, so an oversized text is never parsed.
    if (text.size() > kMaxSecondStartBytes) return std::nullopt;
    auto parsed = json::parse_bounded(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& message = *parsed;
    auto args = message.find("args");
    auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string())
        return std::nullopt;
    SecondStart start;
    for (const auto& arg : *args) {
        // A single argument that is not a text rejects the whole message.
        if (!arg.is_string()) return std::nullopt;
        start.args.push_back(arg.get<std::string>());
    }
    start.cwd = cwd->get<std::string>();
    // An absent token leaves it empty, but one that is present and not a text rejects the message.
    if (auto token = message.find("activation_token"); token != message.end()) {
        if (!token->is_string()) return std::nullopt;
        start.activation_token = token->get<std::string>();
    }
    return start;
}

}  // namespace bc::fw
