// The single-instance service of the desktop backend: claimed before any
// toolkit starts (or adopted from the launcher that claimed it), so a second
// start hands over in a few milliseconds and needs no display; messages from
// later starts are handed to the loop and held back until the setup hook has
// run.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "framework/gtk/gtk_app.h"
#include "framework/gtk/hand_over.h"
#include "framework/gtk/run.h"

namespace bc::fw {

namespace {

// The launcher's variable, gone from the environment once read: nothing this
// program starts is to see it.
std::optional<std::string> take_handed_instance() {
    const char* value = std::getenv(kInstanceFdsVariable);
    if (!value) return std::nullopt;
    std::string text = value;
    unsetenv(kInstanceFdsVariable);
    return text;
}

}  // namespace

std::optional<int> claim_or_hand_over(const std::vector<std::string>& args,
                                      std::unique_ptr<InstanceServer>& server) {
    const auto handed = take_handed_instance();
    auto socket = own_instance_socket();
    if (handed) {
        auto adopted = adopt_instance(*handed, socket ? *socket : std::filesystem::path());
        if (adopted) {
            server = std::move(*adopted);
            return std::nullopt;
        }
        std::fprintf(stderr, "single instance: %s\n", adopted.error().c_str());
    }
    if (!socket) {
        std::fprintf(stderr, "single instance: %s\n", socket.error().c_str());
        return std::nullopt;
    }
    auto claim = claim_instance(*socket, this_start(args));
    if (!claim.problem.empty())
        std::fprintf(stderr, "single instance: %s\n", claim.problem.c_str());
    switch (claim.role) {
        case InstanceClaim::Role::HandedOver:
            return claim.exit_code;
        case InstanceClaim::Role::Alone:
            return std::nullopt;
        case InstanceClaim::Role::First:
            server = std::move(claim.server);
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace bc::fw

namespace bc::fw::gtk {

void GtkApp::adopt_instance(std::unique_ptr<InstanceServer> server) {
    m_instance = std::move(server);
    if (!m_instance) return;
    m_instance->receive([this](SecondStart start) {
        post(
            [this, start = std::move(start)]() mutable { second_start_arrived(std::move(start)); });
    });
}

void GtkApp::second_start_arrived(SecondStart start) {
    if (!m_setup_done) {
        m_waiting_starts.push_back(std::move(start));
        return;
    }
    std::vector<std::string> schemes;
    const auto& settings = m_context->config.plugin_settings;
    if (auto deep_link = settings.find("deep-link"); deep_link != settings.end())
        schemes = deep_link_schemes(*deep_link);
    deliver_second_start(*this, m_builder.on_second_instance, schemes, start);
}

}  // namespace bc::fw::gtk
