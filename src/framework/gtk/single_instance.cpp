// The single-instance service of the desktop backend: claimed before any
// toolkit starts, so a second start hands over in a few milliseconds and
// needs no display; messages from later starts are handed to the loop and
// held back until the setup hook has run.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "context/app_context.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/run.h"

namespace bc::fw {

std::optional<int> claim_or_hand_over(const std::vector<std::string>& args,
                                      std::unique_ptr<InstanceServer>& server) {
    const std::string identifier = ctx::built_in_identifier();
    auto folder = instance_folder(std::getenv("XDG_RUNTIME_DIR"), identifier);
    if (!folder) {
        std::fprintf(stderr, "single instance: %s\n", folder.error().c_str());
        return std::nullopt;
    }
    SecondStart start{args,
                      {},
                      activation_token_from(std::getenv("XDG_ACTIVATION_TOKEN"),
                                            std::getenv("DESKTOP_STARTUP_ID"))};
    if (char* cwd = g_get_current_dir()) {
        start.cwd = cwd;
        g_free(cwd);
    }
    const auto socket =
        *folder / instance_socket_file(identifier, gtk::GtkApp::data_dir_for(identifier));
    auto claim = claim_instance(socket, start);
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
