#include "framework/second_start.h"

#include <algorithm>

#include "support/strict_json.h"
#include "support/url.h"

namespace bc::fw {

std::string activation_token_from(const char* xdg_activation_token,
                                  const char* desktop_startup_id) {
    if (xdg_activation_token && *xdg_activation_token) return xdg_activation_token;
    if (desktop_startup_id && *desktop_startup_id) return desktop_startup_id;
    return {};
}

std::string encode_second_start(const SecondStart& start) {
    nlohmann::json message = {{"args", start.args}, {"cwd", start.cwd}};
    if (!start.activation_token.empty()) message["activation_token"] = start.activation_token;
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SecondStart> decode_second_start(std::string_view text) {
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
        if (!arg.is_string()) return std::nullopt;
        start.args.push_back(arg.get<std::string>());
    }
    start.cwd = cwd->get<std::string>();
    if (auto token = message.find("activation_token"); token != message.end()) {
        if (!token->is_string()) return std::nullopt;
        start.activation_token = token->get<std::string>();
    }
    return start;
}

std::vector<std::string> deep_link_schemes(const Json& deep_link_settings) {
    std::vector<std::string> schemes;
    if (!deep_link_settings.is_object()) return schemes;
    auto desktop = deep_link_settings.find("desktop");
    if (desktop == deep_link_settings.end() || !desktop->is_object()) return schemes;
    auto list = desktop->find("schemes");
    if (list == desktop->end() || !list->is_array()) return schemes;
    for (const auto& scheme : *list) {
        if (!scheme.is_string()) continue;
        std::string name = scheme.get<std::string>();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        });
        schemes.push_back(std::move(name));
    }
    return schemes;
}

std::optional<std::string> deep_link_event_payload(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& schemes) {
    if (args.size() != 2) return std::nullopt;
    auto address = url::parse(args[1]);
    if (!address) return std::nullopt;
    if (std::find(schemes.begin(), schemes.end(), address->scheme) == schemes.end())
        return std::nullopt;
    return nlohmann::json::array({args[1]}).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

void deliver_second_start(App& app, const SecondInstanceHandler& handler,
                          const std::vector<std::string>& schemes, const SecondStart& start) {
    app.use_activation_token(start.activation_token);
    if (auto payload = deep_link_event_payload(start.args, schemes))
        app.emit_app_event(kDeepLinkEvent, *payload);
    if (handler) handler(app, start.args, start.cwd);
}

}  // namespace bc::fw
