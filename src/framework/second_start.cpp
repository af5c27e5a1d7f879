/*
 * Serves the running instance when the program is started again. It reads the deep-link schemes
 * from the settings, and it turns a start whose only argument is an address of one of those
 * schemes into a deep-link event payload. deliver_second_start puts these together: it hands over
 * the activation token, emits the event when there is a payload, and then calls the application's
 * handler.
 */
#include "framework/second_start.h"

#include <algorithm>

#include "support/url.h"

namespace bc::fw {

std::vector<std::string> deep_link_schemes(const Json& deep_link_settings) {
    std::vector<std::string> schemes;
    // Settings of any other shape give no schemes, so no start becomes a deep-link event.
    if (!deep_link_settings.is_object()) return schemes;
    auto desktop = deep_link_settings.find("desktop");
    if (desktop == deep_link_settings.end() || !desktop->is_object()) return schemes;
    auto list = desktop->find("schemes");
    if (list == desktop->end() || !list->is_array()) return schemes;
    for (const auto& scheme : *list) {
        if (!scheme.is_string()) continue;
        std::string name = scheme.get<std::string>();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
            // Only ASCII letters are lowered, whatever the locale; other bytes stay as they are.
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        });
        schemes.push_back(std::move(name));
    }
    return schemes;
}

std::optional<std::string> deep_link_event_payload(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& schemes) {
    // The arguments must be exactly the program's path and one argument.
    if (args.size() != 2) return std::nullopt;
    auto address = url::parse(args[1]);
    if (!address) return std::nullopt;
    // The parsed scheme is compared byte for byte with the lower-cased list.
    if (std::find(schemes.begin(), schemes.end(), address->scheme) == schemes.end())
        return std::nullopt;
    return nlohmann::json::array({args[1]}).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

void deliver_second_start(App& app, const SecondInstanceHandler& handler,
                          const std::vector<std::string>& schemes, const SecondStart& start) {
    // The token is handed over even when no event or handler follows.
    app.use_activation_token(start.activation_token);
    if (auto payload = deep_link_event_payload(start.args, schemes))
        app.emit_app_event(kDeepLinkEvent, *payload);
    if (handler) handler(app, start.args, start.cwd);
}

}  // namespace bc::fw
