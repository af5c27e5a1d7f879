#pragma once
// The GTK 3 + WebKitGTK 4.1 backend of the framework seam.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/app.h"
#include "framework/bridge.h"
#include "framework/gtk/page_watch.h"
#include "framework/hand_over.h"
#include "framework/second_start.h"
#include "framework/settings_store.h"
#include "framework/single_instance.h"
#include "framework/task_pool.h"

namespace bc::fw::gtk {

class GtkApp;
class PortalShortcut;

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
  public:
    GtkWebWindow(GtkApp& app, WindowOptions options);
    ~GtkWebWindow() override;
    void build();  // on the loop thread

    const std::string& label() const override { return m_label; }
    Result<> navigate(const std::string& url) override;
    Result<std::string> url() override;
    Result<> show() override;
    Result<> hide() override;
    Result<> unminimize() override;
    Result<> set_focus() override;
    Result<bool> is_visible() override;
    Result<bool> is_focused() override;
    Result<bool> is_minimized() override;
    Result<> close() override;
    Result<> eval(const std::string& script) override;
    Result<> set_zoom(double factor) override;
    Result<> set_badge_count(std::optional<int64_t> count) override;
    Result<> hide_menu() override;
    Result<> emit(const std::string& event, const Json& payload) override;

    WebKitWebView* web_view() const { return m_view; }
    GtkWindow* gtk_window() const { return m_window; }
    EventListeners& listeners() { return m_listeners; }
    std::optional<int64_t> badge() const;
    void destroy();  // on the loop thread
    // The application menu's bar (hidden or not) and its accelerators; on
    // the loop thread.
    void set_menu_bar(GtkWidget* bar, GtkAccelGroup* accelerators);

  private:
    // Runs fn on the loop thread: at once when already there, posted
    // otherwise. A closed window refuses it.
    Result<> command(std::function<void()> fn);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);

    GtkApp& m_app;
    std::string m_label;
    WindowOptions m_options;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::atomic<bool> m_closed = false;  // set once, on the loop thread
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menu_bar = nullptr;
    bool m_menu_hidden = false;
    EventListeners m_listeners;
    mutable std::mutex m_mutex;
    bool m_minimized = false;
    std::optional<int64_t> m_badge;
    std::unique_ptr<PageWatch> m_watch;
};

// Ends the process as a failed setup hook does, with the error's text.
[[noreturn]] void fail_setup(const std::string& error);

class GtkApp final : public App {
  public:
    GtkApp(Builder builder, std::shared_ptr<const ctx::AppContext> context,
           std::vector<std::string> args);
    ~GtkApp() override;

    int run();

    const ctx::AppContext& context() const override { return *m_context; }
    Clock& clock() override { return m_clock; }
    bool on_loop_thread() const override { return std::this_thread::get_id() == m_loop_thread; }
    void post(std::function<void()> fn) override;
    void spawn(std::function<void()> fn) override { m_pool.spawn(std::move(fn)); }
    void spawn_blocking(std::function<void()> fn) override { spawn_detached(std::move(fn)); }
    Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
    std::shared_ptr<Window> window(const std::string& label) override;
    void restart() override;
    void stop_taking_starts() override;
    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> resource_dir() override;
    std::vector<std::string> args() const override { return m_args; }
    SettingsStore& settings() override { return m_settings; }
    Result<> open_url(const std::string& url) override;
    Result<> open_path(const std::filesystem::path& folder) override;
    Result<> add_remote_grant(const ctx::RemoteGrant& grant) override;
    Result<> show_notification(const Notification& notification) override;
    Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) override;
    std::shared_ptr<Tray> tray(const std::string& id) override;
    Result<> set_app_menu(Menu menu, MenuHandler handler) override;
    void register_shortcut(const GlobalShortcut& shortcut, ShortcutHandler handler,
                           ShortcutProblemHandler on_problem) override;

    // Single instance: the listening end this process claimed before the
    // toolkit started (none: it serves no second starts). Before run().
    void adopt_instance(std::unique_ptr<InstanceServer> server);
    // The launcher this program was started through (kLauncherVariable),
    // which a restart runs again; empty: the restart runs this program's own
    // path. Before run().
    void restart_through(std::filesystem::path launcher) { m_launcher = std::move(launcher); }
    // Builds the application menu into a window (on the loop thread).
    void attach_app_menu(GtkWebWindow& window);

    // Used by the windows and the scheme handlers.
    void run_event(RunEvent& event) override;
    PageAnswer page_event(const PageEvent& event);
    std::shared_ptr<GtkWebWindow> window_of(WebKitWebView* view);
    void forget_window(const std::string& label);
    void remember_geometry(const std::string& label, int x, int y, int w, int h);
    std::optional<std::array<int, 4>> saved_geometry(const std::string& label);
    WebKitUserContentManager* content_manager() const { return m_content; }
    WebKitWebContext* web_context() const { return m_web_context; }
    Bridge& bridge() { return *m_bridge; }
    // Work the first page does not need (the tray's export on the bus, the
    // global shortcut's grab) waits until the first window's first page has
    // loaded and painted (or failed, or its engine ended), so the engine's
    // start and the page's first frames have the loop to themselves; run at
    // once after that. In order of arrival; on the loop thread.
    void after_first_page(std::function<void()> fn);
    // Whether that waiting work has run.
    bool after_first_page_done() const { return m_first_page_ended; }
    // The first window's first load finished or failed, or its engine ended.
    void first_page_ended();

    // For the end-to-end probe only: serve another body in place of a page
    // (under the page's own security policy), so a test can show that a
    // changed inline script does not run.
    using PageOverride = std::function<std::optional<std::string>(const std::string& path)>;
    void set_page_override(PageOverride override) { m_page_override = std::move(override); }

  private:
    void end_loop(int code) override;
    void register_schemes();
    void save_window_state();
    void load_window_state(const std::filesystem::path& file);
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);
    void watch_stop_signals();
    static gboolean on_stop_signal(gpointer self);
    void run_after_first_page();
    // Becomes the launcher (or this program) again; returns only when that fails.
    void exec_restart();
    // A timeout's callback for run_after_first_page.
    static gboolean run_after_first_page_due(gpointer app);
    void bind_shortcut(const GlobalShortcut& shortcut, ShortcutHandler handler,
                       ShortcutProblemHandler on_problem);

    Builder m_builder;
    std::shared_ptr<const ctx::AppContext> m_context;
    std::vector<std::string> m_args;
    std::filesystem::path m_exe_path;
    std::filesystem::path m_launcher;
    RealClock m_clock;
    SettingsStore m_settings;
    std::unique_ptr<Bridge> m_bridge;
    TaskPool m_pool{std::max(2u, std::thread::hardware_concurrency())};
    std::thread::id m_loop_thread;
    WebKitUserContentManager* m_content = nullptr;
    WebKitWebContext* m_web_context = nullptr;

    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<GtkWebWindow>> m_windows;
    Json m_geometry = Json::object();
    bool m_geometry_loaded = false;
    bool m_geometry_unreadable = false;
    int m_exit_code = 0;
    bool m_restart = false;
    bool m_stop_signalled = false;
    GMainLoop* m_loop = nullptr;
    PageOverride m_page_override;

    // Tray, application menu and second starts; touched on the loop thread.
    std::map<std::string, std::shared_ptr<Tray>> m_trays;
    std::optional<Menu> m_app_menu;
    MenuHandler m_app_menu_handler;
    std::unique_ptr<InstanceServer> m_instance;
    HeldInstance m_held_for_restart;
    std::shared_ptr<PortalShortcut> m_portal_shortcut;
    bool m_setup_done = false;
    bool m_first_page_seen = false;
    bool m_first_page_ended = false;
    std::vector<std::function<void()>> m_after_first_page;
    std::vector<SecondStart> m_waiting_starts;  // arrived before the setup hook ran
    void second_start_arrived(SecondStart start);
};

}  // namespace bc::fw::gtk
