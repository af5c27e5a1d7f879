#pragma once
// The framework seam: what the subsystems know of the desktop. Subsystems call
// these interfaces only; framework/gtk serves them with GTK and WebKitGTK and
// framework/headless with plain records for tests.
//
// Threads: every handler registered here runs on the event-loop thread. Window
// operations may be called from any thread: the backend runs them at once on
// the event-loop thread and hands them over otherwise (questions wait for
// their answer, commands do not).
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/clock.h"
#include "framework/settings_store.h"
#include "support/result.h"

namespace bc::ctx {
struct AppContext;
struct RemoteGrant;
}  // namespace bc::ctx

namespace bc::fw {

// Ordered, because the member order of some answers is part of their form.
using Json = nlohmann::ordered_json;

class App;
class Window;

// AskFrame: the answer depends on which frame the load is for; the backend
// finds that out and asks the handler again with the frame known.
enum class NavigationDecision { Allow, Refuse, AskFrame };

// The frame of the page that is about to load: the page itself (Main) or a
// frame inside it (Sub). The engine does not say so with the request, so a
// navigation first reaches the handler as Unknown.
enum class NavigationFrame { Unknown, Main, Sub };

struct Navigation {
    std::string url;
    NavigationFrame frame = NavigationFrame::Unknown;
    // The user clicked a link; a script, a frame's own document, a redirect
    // or a reload is not a click, even while a click is being handled.
    bool user_click = false;
};

// Called before a web view, or a frame in it, loads an address; runs on the
// event-loop thread. Never called with AskFrame's frame still Unknown twice.
using NavigationHandler = std::function<NavigationDecision(App&, const Navigation&)>;
// Called when a page asks for a new window; the window is never created by the
// framework itself, so the handler only decides what else happens.
using NewWindowHandler = std::function<void(App&, const std::string& url)>;

struct WindowOptions {
    std::string label;
    std::string url;  // absolute address; local pages are app://pages.invalid/<file>
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true;
    bool always_on_top = false;
    bool centered = false;
    bool focused = true;  // take the focus when first shown
    bool visible = true;
    // The menu bar starts hidden (hide_menu); no bar is laid out or shown first.
    bool menu_hidden = false;
    NavigationHandler on_navigation;  // none: every address allowed
    NewWindowHandler on_new_window;   // none: new windows refused silently
};

class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;

    virtual Result<> navigate(const std::string& url) = 0;
    virtual Result<std::string> url() = 0;
    virtual Result<> show() = 0;
    virtual Result<> hide() = 0;
    virtual Result<> unminimize() = 0;
    virtual Result<> set_focus() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<> close() = 0;
    virtual Result<> eval(const std::string& script) = 0;
    virtual Result<> set_zoom(double factor) = 0;
    virtual Result<> set_badge_count(std::optional<int64_t> count) = 0;
    virtual Result<> hide_menu() = 0;
    // Sends an event to the page's handlers that listened to it through the
    // checked bridge call; pages that did not listen never see it.
    virtual Result<> emit(const std::string& event, const Json& payload) = 0;
};

// One call of an application command from a page, after the permission check.
// The responder may be used from any thread, exactly once.
struct Invocation {
    std::string command;
    Json args;  // always an object
    std::string window_label;
    std::string origin;  // ASCII serialisation of the caller's origin
    std::function<void(Json)> resolve;
    std::function<void(std::string)> reject;
};

// The body of one application command: reads its arguments from the call and
// answers it exactly once, at once or later.
using Command = std::function<void(App&, Invocation&)>;
// The application's commands by name. The bridge finds a call's command here
// once: a name that is not here is not found, and the entry found is the one
// that runs.
using CommandTable = std::map<std::string, Command, std::less<>>;

struct RunEvent {
    // StopRequested: the system asked the process to end (SIGTERM, SIGINT or
    // SIGHUP, as at logout); the handler is to stop what runs and exit. A
    // second such signal ends the process at once, handled or not.
    enum class Kind { Ready, WindowCloseRequested, ExitRequested, StopRequested, Exit };
    Kind kind;
    std::string window_label;       // WindowCloseRequested
    std::optional<int> exit_code;   // ExitRequested: the code when one was given
    std::function<void()> prevent;  // WindowCloseRequested, ExitRequested
};

// A desktop notification; a click on it (its default action) runs on_click,
// on a thread of the notification service's choosing. Title and body are
// plain text: the backend escapes them wherever the service reads markup.
struct Notification {
    std::string app_name;       // whom the notification is from
    std::string desktop_entry;  // the sender's desktop entry without ".desktop"; empty: none
    std::string icon;           // a themed icon name; empty: none
    std::string title;
    std::string body;
    std::function<void()> on_click;
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;

// What befell a window's page that the page cannot tell by itself.
struct PageEvent {
    enum class Kind {
        // The engine process that drew the page ended; the window is blank
        // until an address is loaded into it again.
        EngineEnded,
        // The window's top-level load failed.
        LoadFailed,
        // The page's site refused one of its loads and the engine holds no
        // cookie for that site any more: the engine lost the site's session
        // (its network process was replaced).
        SessionLost,
    };
    Kind kind = Kind::EngineEnded;
    std::string window_label;
    // The address the window showed (EngineEnded, SessionLost) or could not
    // load (LoadFailed); empty when the window never showed one.
    std::string url;
    // EngineEnded: "it crashed", "it went over its memory limit" or "it was
    // ended"; LoadFailed: the engine's error text.
    std::string reason;
    // LoadFailed: the connection failed (refused, reset, the engine's network
    // process gone), as opposed to a cancelled or refused load.
    bool network = false;
};
// What the window is to show after a failed load: the engine's own error
// page, or none because the handler has given the window a page of its own
// (the engine's would otherwise replace it, since it is loaded after).
enum class PageAnswer { EnginePage, OwnPage };
using PageEventHandler = std::function<PageAnswer(App&, const PageEvent&)>;
using SetupHook = std::function<Result<>(App&)>;

// Menus as data: the tray's menu and the application menu are built from
// these entries, and a chosen entry reaches its handler by id.
struct MenuEntry {
    enum class Kind { Item, Check, Submenu, Separator, Predefined };
    // The platform's own entries; their labels, accelerators and actions are
    // the backend's (About takes `label` as its text).
    enum class Stock { About, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, CloseWindow };

    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    bool checked = false;
    bool enabled = true;
    std::string accelerator;  // "CmdOrCtrl+Q", "Alt+Left", "CmdOrCtrl+="; empty: none
    Stock stock = Stock::About;
    std::vector<MenuEntry> children;  // Submenu

    static MenuEntry item(std::string id, std::string label, std::string accelerator = {});
    static MenuEntry check(std::string id, std::string label, bool checked);
    static MenuEntry submenu(std::string label, std::vector<MenuEntry> children);
    static MenuEntry separator();
    static MenuEntry predefined(Stock stock, std::string label = {});
};
using Menu = std::vector<MenuEntry>;
using MenuHandler = std::function<void(App&, const std::string& id)>;

// What the pointer did to the tray icon.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};
using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

struct TrayOptions {
    std::string id;
    std::vector<std::uint8_t> icon_rgba;  // width * height * 4 bytes, row by row
    int icon_width = 0;
    int icon_height = 0;
    // A themed icon that hosts prefer to the image where the theme has it;
    // empty: none.
    std::string icon_name;
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click = false;
    MenuHandler on_menu;
    TrayIconHandler on_icon;
};

// A tray icon; changes made on other threads are handed to the event loop
// and waited for.
class Tray {
  public:
    virtual ~Tray() = default;
    virtual const std::string& id() const = 0;
    virtual Result<> set_tooltip(const std::string& text) = 0;
    virtual Result<> set_menu(Menu menu) = 0;
};

// A system-wide shortcut.
struct GlobalShortcut {
    std::string id;           // the same on every start: desktops keep their user's choice under it
    std::string accelerator;  // "CommandOrControl+Shift+Space"
    std::string description;  // what it does, for the desktop's own settings
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(App&, const std::string& accelerator, ShortcutState)>;

// Why a global shortcut is off.
struct ShortcutProblem {
    enum class Kind {
        Taken,       // another program holds the key
        NotOffered,  // the desktop gives apps no way to have one, or its user said no
    };
    Kind kind = Kind::Taken;
    std::string message;  // a whole sentence for the diagnostics
};
// Runs at most once, on the event-loop thread, when the shortcut could not be
// had. That may be after register_shortcut returned: some desktops ask their
// user first.
using ShortcutProblemHandler = std::function<void(App&, const ShortcutProblem&)>;

// Application events (not window events): "deep-link://new-url" carries the
// JSON array text of the addresses handed over.
using AppEventHandler = std::function<void(App&, const std::string& payload)>;
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

// A second start of the program handed its arguments (program path first)
// and working folder to this one. Its activation token, when it brought one,
// was passed to App::use_activation_token before the handler runs.
using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

class App {
  public:
    virtual ~App() = default;

    // Managed state by type: one shared record of each type.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_state_mutex);
        m_states[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(m_state_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        if (it == m_states.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }
    // Ends the process when T was never registered: asking for it is a bug.
    template <class T>
    std::shared_ptr<T> state() const {
        auto value = try_state<T>();
        if (!value) missing_state(typeid(T).name());
        return value;
    }

    virtual const ctx::AppContext& context() const = 0;
    virtual Clock& clock() = 0;

    // The event loop.
    virtual bool on_loop_thread() const = 0;
    virtual void post(std::function<void()> fn) = 0;  // never blocks
    // Runs fn on the event-loop thread and waits for its result.
    template <class F>
    auto call(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (on_loop_thread()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    // The async runtime (a fixed pool) and its blocking pool (grows as needed).
    virtual void spawn(std::function<void()> fn) = 0;
    virtual void spawn_blocking(std::function<void()> fn) = 0;

    // Windows by label. Creation runs on the event-loop thread.
    virtual Result<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;
    virtual std::shared_ptr<Window> window(const std::string& label) = 0;

    // Exit and restart. exit() carries a code and always goes through;
    // request_exit() asks the run-event handler, which may refuse it. Both
    // run on the event-loop thread, after what was posted before them, and
    // return at once.
    void exit(int code);
    void request_exit();
    virtual void restart() = 0;
    // For a quit that takes its time: from now on later starts of the
    // program do not reach this instance; they wait until it has ended and
    // become the next one. The end of the event loop does it too. Any thread.
    virtual void stop_taking_starts() {}

    // Folders: the application data folder and the resource folder.
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    virtual Result<std::filesystem::path> resource_dir() = 0;
    virtual std::vector<std::string> args() const = 0;

    virtual SettingsStore& settings() = 0;

    // The opener: http, https and mailto addresses, and local folders.
    virtual Result<> open_url(const std::string& url) = 0;
    virtual Result<> open_path(const std::filesystem::path& folder) = 0;

    // Shows a desktop notification; gives the notification service's error.
    virtual Result<> show_notification(const Notification& notification) = 0;

    // Raising a window the desktop's way: the startup notification id or
    // activation token that came with the user's request (a second start's
    // DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN, or the token a notification
    // server hands over with a click). The next window that takes the focus
    // presents itself with it, once; without one, focus-stealing prevention
    // may only flag the window. Any thread; an empty token changes nothing.
    void use_activation_token(const std::string& token);
    // For the backends: the token for the window that takes the focus now,
    // handed out once; empty when none waits.
    std::string take_activation_token();

    // Permission grants that the command bridge consults.
    virtual Result<> add_remote_grant(const ctx::RemoteGrant& grant) = 0;

    // The tray icon; a backend without one refuses to create it.
    virtual Result<std::shared_ptr<Tray>> create_tray(TrayOptions options);
    virtual std::shared_ptr<Tray> tray(const std::string& id);
    // The application menu of every window, and its handler.
    virtual Result<> set_app_menu(Menu menu, MenuHandler handler);
    // A system-wide shortcut. Its presses and releases reach `handler`; a
    // failure reaches `on_problem`.
    virtual void register_shortcut(const GlobalShortcut& shortcut, ShortcutHandler handler,
                                   ShortcutProblemHandler on_problem);

    // Application events. Listeners run on the event-loop thread; an event
    // emitted there reaches them before emit_app_event returns.
    void listen_app_event(const std::string& event, AppEventHandler handler);
    void emit_app_event(const std::string& event, const std::string& payload);

  protected:
    [[noreturn]] static void missing_state(const char* type_name);

    // The backend's part. run_event hands an event to the application's
    // run-event handler; end_loop ends the event loop with the exit code of
    // an exit that went through. Both on the event-loop thread.
    virtual void run_event(RunEvent& event) = 0;
    virtual void end_loop(int code) = 0;

  private:
    std::mutex m_token_mutex;
    std::string m_activation_token;  // for the next window that takes the focus

    mutable std::mutex m_state_mutex;
    std::unordered_map<std::type_index, std::any> m_states;
    std::mutex m_listeners_mutex;
    std::vector<std::pair<std::string, AppEventHandler>> m_app_listeners;
};

// What run() needs to build the framework.
struct Builder {
    CommandTable commands;
    SetupHook setup;
    RunEventHandler on_run_event;
    // Every window's page events, on the event-loop thread.
    PageEventHandler on_page_event;
    // Single instance: when set, a second start hands its arguments to this
    // instance (after the deep-link step) and ends with code 0.
    SecondInstanceHandler on_second_instance;
};

}  // namespace bc::fw
