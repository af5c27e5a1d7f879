#pragma once
// The recording backend: windows are records, the event loop is one thread
// with a queue, the opener and exits are recorded. Tests drive it like a
// desktop would (close requests, command calls from a window) and read back
// what the application did.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "framework/app.h"
#include "framework/bridge.h"
#include "framework/settings_store.h"
#include "framework/task_pool.h"

namespace bc::fw {

struct HeadlessWindowRecord {
    std::string label;
    std::string title;
    std::vector<std::string> history;  // every address navigated to, in order
    bool visible = true;
    bool focused = false;
    // The activation tokens the window presented itself with, in order.
    std::vector<std::string> activation_tokens;
    bool minimized = false;
    bool closed = false;
    bool menu_hidden = false;
    double zoom = 1.0;
    std::optional<int64_t> badge;
    int width = 0, height = 0;
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true;
    bool always_on_top = false;
    bool centered = false;
    std::vector<std::string> scripts;
    std::vector<std::pair<std::string, Json>> events;  // delivered events only
    bool blank = false;  // the page's engine ended and nothing was loaded since
};

class HeadlessApp;

class HeadlessWindow final : public Window {
  public:
    HeadlessWindow(HeadlessApp& app, WindowOptions options);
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

    HeadlessWindowRecord record() const;
    void blur();
    EventListeners& listeners() { return m_listeners; }
    // A page inside the window asks to load an address, by default a link
    // the user clicked in the page itself: the navigation handler decides,
    // learning the frame only when it asks for it. Gives whether the page
    // (or the frame) followed.
    bool page_navigates(const std::string& url, NavigationFrame frame = NavigationFrame::Main,
                        bool user_click = true);
    void page_opens_window(const std::string& url);
    // The engine lets the page down: its process ends (the window goes blank
    // and its address empty), its top-level load of `url` fails, or it loses
    // the session of the page's site. Each runs the page-event handler on the
    // loop thread and waits for it.
    void engine_ends(const std::string& reason);
    // Gives the handler's answer: whether the engine would show its error page.
    PageAnswer load_fails(const std::string& url, const std::string& reason, bool network);
    void session_lost();

  private:
    HeadlessApp& m_app;
    std::string m_label;
    WindowOptions m_options;
    mutable std::mutex m_mutex;
    HeadlessWindowRecord m_record;
    EventListeners m_listeners;
};

// The tray icon as data.
struct HeadlessTrayRecord {
    std::string id;
    std::string tooltip;
    Menu menu;
    int icon_width = 0;
    int icon_height = 0;
    bool menu_on_left_click = false;
    int menu_builds = 0;  // how often a whole menu was set, creation included
};

class HeadlessTray final : public Tray {
  public:
    explicit HeadlessTray(TrayOptions options);
    const std::string& id() const override { return m_id; }
    Result<> set_tooltip(const std::string& text) override;
    Result<> set_menu(Menu menu) override;
    HeadlessTrayRecord record() const;
    const TrayOptions& options() const { return m_options; }

  private:
    std::string m_id;
    TrayOptions m_options;
    mutable std::mutex m_mutex;
    HeadlessTrayRecord m_record;
};

struct HeadlessOptions {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> resource_dir;
    std::vector<std::string> args{"brindlecove-desktop"};
    std::shared_ptr<Clock> clock;  // RealClock when none
    // When set, register_shortcut reports this problem at once.
    std::optional<ShortcutProblem> shortcut_problem;
};

class HeadlessApp final : public App {
  public:
    HeadlessApp(std::shared_ptr<const ctx::AppContext> context, Builder builder,
                HeadlessOptions options);
    ~HeadlessApp() override;

    // Runs the setup hook on the loop thread, then the Ready event.
    Result<> start();

    const ctx::AppContext& context() const override { return *m_context; }
    Clock& clock() override { return *m_clock; }
    bool on_loop_thread() const override;
    void post(std::function<void()> fn) override;
    void spawn(std::function<void()> fn) override;
    void spawn_blocking(std::function<void()> fn) override;
    Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
    std::shared_ptr<Window> window(const std::string& label) override;
    void restart() override;
    Result<std::filesystem::path> app_data_dir() override { return m_options.data_dir; }
    Result<std::filesystem::path> resource_dir() override;
    std::vector<std::string> args() const override { return m_options.args; }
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

    // What a desktop would do.
    BridgeReply invoke(const std::string& window_label, const std::string& origin,
                       const std::string& command, const Json& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The user closes a window: the run-event handler may refuse.
    void request_close(const std::string& label);
    std::shared_ptr<HeadlessWindow> headless_window(const std::string& label);
    // Waits until every task posted so far has run on the loop thread.
    void flush();
    // Waits (real time, up to `limit`) until nothing is posted to the loop or
    // runs on the async runtime or its blocking pool: whatever a call set off
    // there has finished. Never comes while such work lasts as long as the
    // application (a service's output readers, its exit watcher). Whether it
    // came.
    bool wait_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The user picks a tray menu entry, acts on the tray icon, picks an
    // application menu entry (or presses its accelerator), presses the
    // global shortcut; a second start of the program hands its arguments
    // over. Each runs its handler on the loop thread and waits for it.
    void choose_tray_item(const std::string& tray_id, const std::string& item_id);
    void tray_icon_event(const std::string& tray_id, const TrayIconEvent& event);
    void choose_app_menu_item(const std::string& id);
    void press_shortcut(const std::string& accelerator, ShortcutState state);
    void second_start(const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& activation_token = {});

    // What the application did.
    std::vector<std::string> opened() const;
    std::vector<Notification> notifications() const;
    std::optional<HeadlessTrayRecord> tray_record(const std::string& id) const;
    std::optional<Menu> app_menu() const;
    std::vector<std::string> shortcuts() const;
    std::optional<int> exit_code() const;
    int restarts() const;
    // Blocks until exit() was called (or the limit passes).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

  private:
    friend class HeadlessWindow;
    void loop();
    void run_event(RunEvent& event) override;
    void end_loop(int code) override;
    PageAnswer page_event(const PageEvent& event);

    std::shared_ptr<const ctx::AppContext> m_context;
    Builder m_builder;
    HeadlessOptions m_options;
    std::shared_ptr<Clock> m_clock;
    SettingsStore m_settings;
    std::unique_ptr<Bridge> m_bridge;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::map<std::string, std::shared_ptr<HeadlessWindow>> m_windows;
    std::vector<std::string> m_opened;
    std::vector<Notification> m_notifications;
    std::map<std::string, std::shared_ptr<HeadlessTray>> m_trays;
    std::optional<Menu> m_app_menu;
    MenuHandler m_app_menu_handler;
    std::vector<std::pair<std::string, ShortcutHandler>> m_shortcuts;
    std::optional<int> m_exit_code;
    int m_restarts = 0;

    // Work posted or spawned and not yet finished; shared with the work
    // itself, which may outlive the application.
    struct Activity {
        std::mutex mutex;
        std::condition_variable changed;
        int unfinished = 0;
    };
    std::shared_ptr<Activity> m_activity = std::make_shared<Activity>();
    // Counts `fn` as unfinished until it has run.
    std::function<void()> counted(std::function<void()> fn);

    TaskPool m_pool{2};
    std::thread m_loop;
    std::thread::id m_loop_id;
};

}  // namespace bc::fw
