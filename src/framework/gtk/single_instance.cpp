// The single-instance service of the desktop backend: claimed before the
// event loop starts; messages from later starts are handed to the loop and
// held back until the setup hook has run.
#include <unistd.h>

#include <cstdio>

#include "context/app_context.h"
#include "framework/gtk/gtk_app.h"

namespace bc::fw::gtk {

bool GtkApp::claim_single_instance() {
    if (!m_builder.on_second_instance) return false;
    std::string cwd;
    if (char* folder = g_get_current_dir()) {
        cwd = folder;
        g_free(folder);
    }
    const std::string name = instance_socket_name(m_context->config.identifier, getuid(),
                                                  data_dir_of(*m_context).string());
    auto claim = claim_instance(name, SecondStart{m_args, cwd}, [this](SecondStart start) {
        post(
            [this, start = std::move(start)]() mutable { second_start_arrived(std::move(start)); });
    });
    switch (claim.role) {
        case InstanceClaim::Role::HandedOver:
            if (!claim.problem.empty())
                std::fprintf(stderr, "single instance: %s\n", claim.problem.c_str());
            return true;
        case InstanceClaim::Role::Alone:
            std::fprintf(stderr, "single instance: %s\n", claim.problem.c_str());
            return false;
        case InstanceClaim::Role::First:
            m_instance = std::move(claim.server);
            return false;
    }
    return false;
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
