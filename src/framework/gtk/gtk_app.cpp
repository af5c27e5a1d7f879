#include "framework/gtk/gtk_app.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "context/app_context.h"
#include "framework/gtk/error_window.h"
#include "framework/stop_signals.h"

namespace bc::fw::gtk {

namespace {

// How long work that waits for the first page waits at most, in seconds, and
// how long after the first page's load it starts, in milliseconds.
constexpr guint kFirstPageWait = 5;
constexpr guint kAfterFirstPageMs = 600;

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

GtkApp::GtkApp(Builder builder, std::shared_ptr<const ctx::AppContext> context,
               std::vector<std::string> args)
    : m_builder(std::move(builder)),
      m_context(std::move(context)),
      m_args(std::move(args)),
      m_settings(data_dir_for(m_context->config.identifier) / "desktop.json") {
    // The name the desktop shows for the program (and the title of a setup
    // failure's message window).
    static std::once_flag named;
    if (!m_context->config.product_name.empty())
        std::call_once(named,
                       [&] { g_set_application_name(m_context->config.product_name.c_str()); });
    std::error_code ec;
    m_exe_path = std::filesystem::canonical("/proc/self/exe", ec);
    m_loop_thread = std::this_thread::get_id();
    m_bridge = std::make_unique<Bridge>(*this, m_builder.commands, m_context->authority,
                                        [this](const std::string& label) -> EventListeners* {
                                            std::lock_guard lock(m_mutex);
                                            auto it = m_windows.find(label);
                                            return it == m_windows.end() ? nullptr
                                                                         : &it->second->listeners();
                                        });
}

GtkApp::~GtkApp() {
    if (m_content) g_object_unref(m_content);
    if (m_web_context) g_object_unref(m_web_context);
    if (m_loop) g_main_loop_unref(m_loop);
}

void fail_setup(const std::string& error) {
    std::fprintf(stderr, "error while running the desktop app's setup: %s\n", error.c_str());
    std::fflush(stderr);
    // A user who started the program from a menu sees no standard error: the
    // reason is also shown in a small window, and the process ends once it
    // is closed.
    show_error_window(error);
    _exit(1);
}

void GtkApp::after_first_page(std::function<void()> fn) {
    if (m_first_page_ended)
        fn();
    else
        m_after_first_page.push_back(std::move(fn));
}

void GtkApp::first_page_ended() {
    if (m_first_page_ended || m_first_page_seen) return;
    m_first_page_seen = true;
    // The page paints its first frames, and fades its content in, just after
    // its load; the waiting work comes after that.
    g_timeout_add(kAfterFirstPageMs, run_after_first_page_due, this);
}

gboolean GtkApp::run_after_first_page_due(gpointer app) {
    static_cast<GtkApp*>(app)->run_after_first_page();
    return G_SOURCE_REMOVE;
}

void GtkApp::run_after_first_page() {
    if (m_first_page_ended) return;
    m_first_page_ended = true;
    // Work queued meanwhile may queue more; it runs at once now.
    auto waiting = std::move(m_after_first_page);
    for (auto& fn : waiting) fn();
}

void GtkApp::post(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    delete_posted);
}
Result<std::shared_ptr<Window>> GtkApp::create_window(WindowOptions options) {
    return call([&]() -> Result<std::shared_ptr<Window>> {
        {
            std::lock_guard lock(m_mutex);
            if (m_windows.count(options.label))
                return fail("A window with the label " + options.label + " already exists.");
        }
        auto window = std::make_shared<GtkWebWindow>(*this, std::move(options));
        {
            std::lock_guard lock(m_mutex);
            m_windows[window->label()] = window;
        }
        window->build();
        return std::shared_ptr<Window>(window);
    });
}

std::shared_ptr<Window> GtkApp::window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

std::shared_ptr<GtkWebWindow> GtkApp::window_of(WebKitWebView* view) {
    std::lock_guard lock(m_mutex);
    for (auto& [label, window] : m_windows)
        if (window->web_view() == view) return window;
    return nullptr;
}

void GtkApp::forget_window(const std::string& label) {
    save_window_state();
    std::lock_guard lock(m_mutex);
    m_windows.erase(label);
}

void GtkApp::run_event(RunEvent& event) {
    if (m_builder.on_run_event) m_builder.on_run_event(*this, event);
}

PageAnswer GtkApp::page_event(const PageEvent& event) {
    return m_builder.on_page_event ? m_builder.on_page_event(*this, event) : PageAnswer::EnginePage;
}

void GtkApp::end_loop(int code) {
    m_exit_code = code;
    if (m_loop) g_main_loop_quit(m_loop);
}

void GtkApp::restart() {
    post([this] {
        m_restart = true;
        m_exit_code = 0;
        // From here on later starts wait in the socket's queue for the
        // program this one becomes.
        if (m_instance) m_held_for_restart = m_instance->release();
        if (m_loop) g_main_loop_quit(m_loop);
    });
}

void GtkApp::exec_restart() {
    std::vector<char*> argv;
    for (auto& a : m_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The instance's socket and lock go on to the program this one becomes,
    // so no start made meanwhile becomes an instance of its own.
    if (m_held_for_restart.lock_fd >= 0) {
        if (auto handed = hand_on(m_held_for_restart))
            setenv(kInstanceFdsVariable, handed->c_str(), 1);
        else
            std::fprintf(stderr, "single instance: %s\n", handed.error().c_str());
    }
    // The paths as this program was started: after an update's folder swap
    // they name the new launcher and program, while /proc/self/exe still
    // names the old, moved one.
    const std::filesystem::path& program = m_launcher.empty() ? m_exe_path : m_launcher;
    // A stop signal that comes before the new program watches for them waits for it (the mask
    // outlives the exec): a logout during the restart stops the new program, it does not kill
    // it before it could tell.
    hold_stop_signals();
    execv(program.c_str(), argv.data());
    std::fprintf(stderr, "restart failed: %s could not be started: %s.\n", program.c_str(),
                 std::strerror(errno));
}

Result<std::filesystem::path> GtkApp::app_data_dir() {
    return data_dir_for(m_context->config.identifier);
}

Result<std::filesystem::path> GtkApp::resource_dir() {
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return fail("The program's own folder could not be found: " + ec.message() + ".");
    return exe.parent_path();
}
Result<> GtkApp::add_remote_grant(const ctx::RemoteGrant& grant) {
    return m_context->authority->add_remote_grant(grant);
}

namespace {

struct StopSignal {
    GtkApp* app;
    int number;
};

}  // namespace

// The signals a desktop sends at logout and shutdown (and a terminal's ^C) are
// handled on the loop, so the service is stopped the usual way first.
void GtkApp::watch_stop_signals() {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add_full(G_PRIORITY_HIGH, number, on_stop_signal,
                               new StopSignal{this, number},
                               [](gpointer data) { delete static_cast<StopSignal*>(data); });
    }
    // One that came while the program was starting is handled like the others.
    replay_early_stop_signal();
}

gboolean GtkApp::on_stop_signal(gpointer data) {
    auto* signal = static_cast<StopSignal*>(data);
    GtkApp& self = *signal->app;
    if (self.m_stop_signalled) {
        // Asked twice: end now. The service still goes with the process.
        _exit(128 + signal->number);
    }
    self.m_stop_signalled = true;
    RunEvent event{RunEvent::Kind::StopRequested, {}, std::nullopt, [] {}};
    self.run_event(event);
    return G_SOURCE_CONTINUE;
}

int GtkApp::run() {
    register_schemes();
    m_loop = g_main_loop_new(nullptr, FALSE);
    watch_stop_signals();
    if (auto loaded = m_settings.load(); !loaded) {
        std::fprintf(stderr, "settings: %s\n", loaded.error().c_str());
        std::fflush(stderr);
    }
    post([this] {
        if (m_builder.setup) {
            auto result = m_builder.setup(*this);
            if (!result) fail_setup(result.error());
        }
        // Without a window there is no first page to wait for; a first page
        // that neither loads nor fails in a few seconds does not hold the
        // rest back any longer.
        bool has_window = false;
        {
            std::lock_guard lock(m_mutex);
            has_window = !m_windows.empty();
        }
        if (!has_window) {
            run_after_first_page();
        } else {
            g_timeout_add_seconds(kFirstPageWait, run_after_first_page_due, this);
        }
        // Second starts that arrived while the application was being set
        // up are handled now that State exists.
        m_setup_done = true;
        auto waiting = std::move(m_waiting_starts);
        for (auto& start : waiting) second_start_arrived(std::move(start));
        RunEvent ready{RunEvent::Kind::Ready, {}, std::nullopt, [] {}};
        run_event(ready);
    });
    g_main_loop_run(m_loop);
    // Starts that came too late for the loop go to the next instance; a
    // restart has handed them on with the socket already.
    if (!m_restart) stop_taking_starts();
    {
        // Saved positions are only worth writing once something was recorded.
        std::lock_guard lock(m_mutex);
        m_geometry_loaded = true;
    }
    save_window_state();
    RunEvent exit_event{RunEvent::Kind::Exit, {}, m_exit_code, [] {}};
    run_event(exit_event);
    if (m_restart) exec_restart();
    return m_exit_code;
}

}  // namespace bc::fw::gtk
