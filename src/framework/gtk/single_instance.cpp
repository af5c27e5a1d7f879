// The single-instance service of the desktop backend: claimed before any
// toolkit starts (or adopted from the launcher that claimed it), so a second
// start hands over in a few milliseconds and needs no display; messages from
// later starts are handed to the loop and held back until the setup hook has
// run.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include "context/app_context.h"
#include "framework/gtk/error_window.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/run.h"
#include "framework/hand_over.h"

namespace bc::fw {

namespace {

// A start from a menu has no terminal to read standard error in. The start
// ends after this, so the application's name is set here only.
void say_in_window(const std::string& problem) {
    if (!display_named() || !gtk_init_check(nullptr, nullptr)) return;
    if (const std::string name = ctx::built_in_product_name(); !name.empty())
        g_set_application_name(name.c_str());
    gtk::show_error_window(problem);
}

// How long a start that shows it waits goes on waiting: until the user
// closes the window, within reason.
constexpr InstanceLimits::Duration kPatienceWithAWindow = std::chrono::minutes(10);

// The claim, with a window from kWaitBeforeWindow on that says the running
// instance does not answer yet, until the claim ends: the start is taken,
// or becomes the instance once the ending one has ended. Closing the window
// gives the start up (it is withdrawn); `given_up` says so.
InstanceClaim claim_showing_the_wait(const InstancePlace& place, const SecondStart& start,
                                     bool& given_up) {
    InstanceLimits limits;
    limits.answer = limits.ending = kPatienceWithAWindow;
    std::stop_source stop;
    std::promise<InstanceClaim> made;
    auto claim = made.get_future();
    std::thread claiming([&] {
        made.set_value(claim_instance(place, start, Serve::Now, limits, stop.get_token()));
    });
    auto ended = [&claim](InstanceLimits::Duration within) {
        return claim.wait_for(within) == std::future_status::ready;
    };
    if (!ended(kWaitBeforeWindow)) {
        if (gtk_init_check(nullptr, nullptr)) {
            const std::string name = ctx::built_in_product_name();
            given_up = !gtk::show_waiting_window(
                name,
                "The running " + name + " does not answer yet. This start goes on when it does.",
                [&] { return ended(InstanceLimits::Duration(0)); });
        } else {
            given_up = !ended(InstanceLimits{}.answer);  // no window: the usual patience
        }
        if (given_up) stop.request_stop();
    }
    claiming.join();
    return claim.get();
}

}  // namespace

std::optional<int> claim_or_hand_over(const std::vector<std::string>& args,
                                      std::unique_ptr<InstanceServer>& server) {
    const auto handed = take_from_environment(kInstanceFdsVariable);
    const InstancePlace place = own_instance_place();
    if (handed) {
        auto adopted = adopt_instance(*handed, place);
        if (adopted) {
            server = std::move(*adopted);
            return std::nullopt;
        }
        say_instance_problem(adopted.error());
    }
    bool given_up = false;
    auto claim = display_named() ? claim_showing_the_wait(place, this_start(args), given_up)
                                 : claim_instance(place, this_start(args));
    if (!claim.problem.empty()) say_instance_problem(claim.problem);
    switch (claim.role) {
        case InstanceClaim::Role::HandedOver:
            return claim.exit_code;
        case InstanceClaim::Role::Refused:
        case InstanceClaim::Role::Unanswered:
            // A wait the user ended by closing its window needs no second one.
            if (!given_up) say_in_window(claim.problem);
            return claim.exit_code;
        case InstanceClaim::Role::First:
            server = std::move(claim.server);
            // A launcher that could not take the claim left it to this
            // program; the start begins here then, as in the launcher.
            if (const char* launcher = std::getenv(kLauncherVariable); launcher && *launcher == '/')
                begin_instance_start(launcher, args, [&server] {
                    auto handed = hand_on(server->release());
                    if (handed)
                        setenv(kInstanceFdsVariable, handed->c_str(), 1);
                    else
                        say_instance_problem(handed.error());
                });
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace bc::fw

namespace bc::fw::gtk {

void GtkApp::adopt_instance(std::unique_ptr<InstanceServer> server) {
    m_instance = std::move(server);
    if (!m_instance) return;
    // A start is taken when the loop comes to it: one that waits behind the
    // loop's end goes back to its sender, for the next instance.
    m_instance->receive([this](SecondStart start, InstanceServer::TakeStart take) {
        post([this, start = std::move(start), take = std::move(take)]() mutable {
            if (take()) second_start_arrived(std::move(start));
        });
    });
}

void GtkApp::stop_taking_starts() {
    if (m_instance) m_instance->stop_taking_starts();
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
