/*
 * Implements the recording backend: windows and tray icons keep their state in a record under
 * their own mutex and hand out copies, while HeadlessApp keeps its maps of windows and trays, the
 * opened addresses, notifications, exit code and restart count under its own mutex. One loop
 * thread drains a queue guarded by that mutex and woken by m_changed. Methods that stand for a
 * user or engine action, and the window creation calls, go through call, and the header says such
 * actions run on the loop thread and wait. Every posted or spawned task is wrapped by counted, so
 * wait_until_idle can tell when all have finished. Closing a window takes the window's lock and
 * then the app's lock one after the other, never both at once.
 */
#include "framework/headless/headless_app.h"

#include <future>
#include <utility>

#include "context/app_context.h"
#include "context/authority.h"
#include "framework/second_start.h"

namespace bc::fw {

namespace {
// The failure text that every Window operation gives once the window is closed; blur and record do
// not check it.
constexpr const char* kClosed = "The window is closed.";
}

// ---- HeadlessWindow

HeadlessWindow::HeadlessWindow(HeadlessApp& app, WindowOptions options)
    : m_app(app), m_label(options.label), m_options(std::move(options)) {
    // The initial address is the first history entry, and nothing removes entries, so
    // history.back() always has a value for url(), engine_ends and session_lost.
    m_record.label = m_label;
    m_record.title = m_options.title;
    m_record.history.push_back(m_options.url);
    m_record.visible = m_options.visible;
    // Focus needs visibility as well: with visible false and focused true, the window starts
    // unfocused.
    m_record.focused = m_options.visible && m_options.focused;
    m_record.width = m_options.width;
    m_record.height = m_options.height;
    m_record.min_size = m_options.min_size;
    m_record.resizable = m_options.resizable;
    m_record.always_on_top = m_options.always_on_top;
    m_record.centered = m_options.centered;
    m_record.menu_hidden = m_options.menu_hidden;
}

// Appends to history and clears blank because a page is loaded again. It drops the listeners
// because the new page has registered none, so emit records nothing until it listens again.
Result<> HeadlessWindow::navigate(const std::string& url) {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    m_record.history.push_back(url);
    m_record.blank = false;
    m_listeners.clear();
    return {};
}

// After the engine ended the address reads empty, although history still holds the last entry.
Result<std::string> HeadlessWindow::url() {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    return m_record.blank ? std::string() : m_record.history.back();
}

Result<> HeadlessWindow::show() {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    m_record.visible = true;
    return {};
}

// Hiding also drops focus; show does not give it back.
Result<> HeadlessWindow::hide() {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    m_record.visible = false;
    m_record.focused = false;
    return {};
}

Result<> HeadlessWindow::unminimize() {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    m_record.minimized = false;
    return {};
}

// The activation token is fetched before the window's lock is taken. Focus is granted only to a
// visible, unminimized window, but a non-empty token is recorded on any open window, so tests see
// it presented even to a hidden one.
Result<> HeadlessWindow::set_focus() {
    std::string token = m_app.take_activation_token();
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    if (m_record.visible && !m_record.minimized) m_record.focused = true;
    if (!token.empty()) m_record.activation_tokens.push_back(std::move(token));
    return {};
}

Result<bool> HeadlessWindow::is_visible() {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    return m_record.visible;
}

Result<bool> HeadlessWindow::is_focused() {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    return m_record.focused;
}

Result<bool> HeadlessWindow::is_minimized() {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    return m_record.minimized;
}

// The window is marked closed under its own lock, which is released before the app's lock is taken
// for the map. After this, window(label) gives null, holders of the pointer get kClosed, and a
// second close fails.
Result<> HeadlessWindow::close() {
    {
        std::lock_guard lock(m_mutex);
        if (m_record.closed) return fail(kClosed);
        m_record.closed = true;
        m_record.visible = false;
    }
    std::lock_guard lock(m_app.m_mutex);
    m_app.m_windows.erase(m_label);
    return {};
}

Result<> HeadlessWindow::eval(const std::string& script) {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    m_record.scripts.push_back(script);
    return {};
}

Result<> HeadlessWindow::set_zoom(double factor) {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    m_record.zoom = factor;
    return {};
}

Result<> HeadlessWindow::set_badge_count(std::optional<int64_t> count) {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    m_record.badge = count;
    return {};
}

Result<> HeadlessWindow::hide_menu() {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    m_record.menu_hidden = true;
    return {};
}

// An event no page listener wants still succeeds but is not recorded, so the record's events list
// only delivered events.
Result<> HeadlessWindow::emit(const std::string& event, const Json& payload) {
    std::lock_guard lock(m_mutex);
    if (m_record.closed) return fail(kClosed);
    if (!m_listeners.listens(event)) return {};
    m_record.events.emplace_back(event, payload);
    return {};
}

// Returns a copy taken under the lock, so a test can read it while the loop keeps changing the
// window.
HeadlessWindowRecord HeadlessWindow::record() const {
    std::lock_guard lock(m_mutex);
    return m_record;
}

// Clears focus without the closed check, so it also works on a closed window.
void HeadlessWindow::blur() {
    std::lock_guard lock(m_mutex);
    m_record.focused = false;
}

// The handler is asked first with the frame Unknown, and only an AskFrame answer makes it ask
// again with the real frame. Any final answer but Allow refuses. Without a handler everything is
// followed. Example: frame Sub, answers AskFrame then Allow, gives true and leaves history
// unchanged.
bool HeadlessWindow::page_navigates(const std::string& url, NavigationFrame frame,
                                    bool user_click) {
    return m_app.call([&] {
        if (m_options.on_navigation) {
            Navigation navigation{url, NavigationFrame::Unknown, user_click};
            auto decision = m_options.on_navigation(m_app, navigation);
            if (decision == NavigationDecision::AskFrame) {
                navigation.frame = frame;
                decision = m_options.on_navigation(m_app, navigation);
            }
            if (decision != NavigationDecision::Allow) return false;
        }
        // A frame's document is not the window's address.
        if (frame != NavigationFrame::Sub) (void)navigate(url);
        return true;
    });
}

void HeadlessWindow::page_opens_window(const std::string& url) {
    m_app.call([&] {
        if (m_options.on_new_window) m_options.on_new_window(m_app, url);
    });
}

// The address is read and blank set under the lock, which is released before the handler runs, so
// the handler may call url() or other locking methods on this window without a deadlock on the
// non-recursive mutex.
void HeadlessWindow::engine_ends(const std::string& reason) {
    PageEvent event{PageEvent::Kind::EngineEnded, m_label, {}, reason, false};
    {
        std::lock_guard lock(m_mutex);
        event.url = m_record.history.back();
        m_record.blank = true;
    }
    m_listeners.clear();
    m_app.page_event(event);
}

// Gives whatever the page-event handler answers, or EnginePage when there is no handler.
PageAnswer HeadlessWindow::load_fails(const std::string& url, const std::string& reason,
                                      bool network) {
    return m_app.page_event(PageEvent{PageEvent::Kind::LoadFailed, m_label, url, reason, network});
}

void HeadlessWindow::session_lost() {
    PageEvent event{PageEvent::Kind::SessionLost, m_label, {}, {}, false};
    {
        std::lock_guard lock(m_mutex);
        event.url = m_record.history.back();
    }
    m_app.page_event(event);
}

// ---- HeadlessTray

HeadlessTray::HeadlessTray(TrayOptions options) : m_id(options.id), m_options(std::move(options)) {
    // menu_builds starts at 1 because creation counts as one whole menu set: creation plus two
    // set_menu calls gives 3.
    m_record.id = m_id;
    m_record.tooltip = m_options.tooltip;
    m_record.menu = m_options.menu;
    m_record.icon_width = m_options.icon_width;
    m_record.icon_height = m_options.icon_height;
    m_record.menu_on_left_click = m_options.menu_on_left_click;
    m_record.menu_builds = 1;
}

Result<> HeadlessTray::set_tooltip(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_record.tooltip = text;
    return {};
}

Result<> HeadlessTray::set_menu(Menu menu) {
    std::lock_guard lock(m_mutex);
    m_record.menu = std::move(menu);
    ++m_record.menu_builds;
    return {};
}

HeadlessTrayRecord HeadlessTray::record() const {
    std::lock_guard lock(m_mutex);
    return m_record;
}

// ---- HeadlessApp

HeadlessApp::HeadlessApp(std::shared_ptr<const ctx::AppContext> context, Builder builder,
                         HeadlessOptions options)
    : m_context(std::move(context)),
      m_builder(std::move(builder)),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : std::make_shared<RealClock>()),
      m_settings(m_options.data_dir / "desktop.json") {
    // The bridge finds a window's listeners by label; an unknown or already closed label gives
    // null.
    m_bridge = std::make_unique<Bridge>(*this, m_builder.commands, m_context->authority,
                                        [this](const std::string& label) -> EventListeners* {
                                            auto w = headless_window(label);
                                            return w ? &w->listeners() : nullptr;
                                        });
    // The loop thread starts last, after the bridge and settings it may use are built.
    m_loop = std::thread([this] { loop(); });
    m_loop_id = m_loop.get_id();
}

// Stopping is set under the lock before the wake-up, so the loop cannot miss it. The loop still
// runs everything queued before it returns, and join waits for that.
HeadlessApp::~HeadlessApp() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_loop.join();
}

// A failed settings load is ignored. A failing setup hook is returned as it is, and then no Ready
// event is sent.
Result<> HeadlessApp::start() {
    (void)m_settings.load();
    Result<> setup = call(
        [this]() -> Result<> { return m_builder.setup ? m_builder.setup(*this) : Result<>{}; });
    if (!setup) return setup;
    call([this] {
        RunEvent ready{RunEvent::Kind::Ready, {}, std::nullopt, [] {}};
        run_event(ready);
    });
    return {};
}

// The loop returns only when stopping is set and the queue is empty. Each task runs outside the
// lock, so it may post further tasks.
void HeadlessApp::loop() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return;
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        fn();
    }
}

bool HeadlessApp::on_loop_thread() const {
    return std::this_thread::get_id() == m_loop_id;
}

// The count rises before the wrapper exists and falls only after fn has returned. The wrapper
// holds the shared Activity, so work outliving the application still updates a live counter.
std::function<void()> HeadlessApp::counted(std::function<void()> fn) {
    {
        std::lock_guard lock(m_activity->mutex);
        ++m_activity->unfinished;
    }
    return [activity = m_activity, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(activity->mutex);
        --activity->unfinished;
        activity->changed.notify_all();
    };
}

void HeadlessApp::post(std::function<void()> fn) {
    auto task = counted(std::move(fn));
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
    }
    m_changed.notify_all();
}

// Async work runs on the two-thread pool, and blocking work runs on a detached thread; both are
// counted.
void HeadlessApp::spawn(std::function<void()> fn) {
    m_pool.spawn(counted(std::move(fn)));
}

void HeadlessApp::spawn_blocking(std::function<void()> fn) {
    spawn_detached(counted(std::move(fn)));
}

// True when the count reached zero within the limit, false when the limit passed first.
bool HeadlessApp::wait_until_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_activity->mutex);
    return m_activity->changed.wait_for(lock, limit, [&] { return m_activity->unfinished == 0; });
}

// A label already in the map fails without creating anything; the check and the insertion happen
// under one lock.
Result<std::shared_ptr<Window>> HeadlessApp::create_window(WindowOptions options) {
    return call([&]() -> Result<std::shared_ptr<Window>> {
        std::lock_guard lock(m_mutex);
        if (m_windows.count(options.label))
            return fail("A window with the label " + options.label + " already exists.");
        auto window = std::make_shared<HeadlessWindow>(*this, std::move(options));
        m_windows[window->label()] = window;
        return std::shared_ptr<Window>(window);
    });
}

std::shared_ptr<Window> HeadlessApp::window(const std::string& label) {
    return headless_window(label);
}

std::shared_ptr<HeadlessWindow> HeadlessApp::headless_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

// Without a run-event handler the event is dropped, so nothing can refuse a close.
void HeadlessApp::run_event(RunEvent& event) {
    if (m_builder.on_run_event) m_builder.on_run_event(*this, event);
}

PageAnswer HeadlessApp::page_event(const PageEvent& event) {
    return call([&] {
        return m_builder.on_page_event ? m_builder.on_page_event(*this, event)
                                       : PageAnswer::EnginePage;
    });
}

// The loop goes on running: tests read the code and what came after.
void HeadlessApp::end_loop(int code) {
    // Only the first code is kept: end_loop(3) followed by end_loop(0) leaves 3, and the loop
    // keeps running either way.
    std::lock_guard lock(m_mutex);
    if (!m_exit_code) m_exit_code = code;
    m_changed.notify_all();
}

// Only counted for tests; nothing is started again.
void HeadlessApp::restart() {
    std::lock_guard lock(m_mutex);
    ++m_restarts;
    m_changed.notify_all();
}

Result<std::filesystem::path> HeadlessApp::resource_dir() {
    if (!m_options.resource_dir) return fail("There is no resource folder.");
    return *m_options.resource_dir;
}

// Addresses and folders go into one list in call order, folders as path strings.
Result<> HeadlessApp::open_url(const std::string& url) {
    std::lock_guard lock(m_mutex);
    m_opened.push_back(url);
    return {};
}

Result<> HeadlessApp::open_path(const std::filesystem::path& folder) {
    std::lock_guard lock(m_mutex);
    m_opened.push_back(folder.string());
    return {};
}

Result<> HeadlessApp::add_remote_grant(const ctx::RemoteGrant& grant) {
    return m_context->authority->add_remote_grant(grant);
}

Result<> HeadlessApp::show_notification(const Notification& notification) {
    std::lock_guard lock(m_mutex);
    m_notifications.push_back(notification);
    // Wakes anything waiting on m_changed so it can check its condition again.
    m_changed.notify_all();
    return {};
}

std::vector<Notification> HeadlessApp::notifications() const {
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

// The promise is shared with the reply callback, so a reply arriving after the limit has passed
// still has a live promise to fill. A late answer gives the failure reply below, and the call's
// reply is discarded.
BridgeReply HeadlessApp::invoke(const std::string& window_label, const std::string& origin,
                                const std::string& command, const Json& args,
                                std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<BridgeReply>>();
    auto future = promise->get_future();
    BridgeCall call{command, args.dump(), window_label, origin};
    post([this, call, promise] {
        m_bridge->handle(call,
                         [promise](BridgeReply reply) { promise->set_value(std::move(reply)); });
    });
    if (future.wait_for(limit) != std::future_status::ready)
        return BridgeReply{false, nullptr, "no answer within the test's limit"};
    return future.get();
}

// An unknown label does nothing. The event's callback sets a local flag, and only an unrefused
// request closes the window; the close result is ignored.
void HeadlessApp::request_close(const std::string& label) {
    call([&] {
        auto w = headless_window(label);
        if (!w) return;
        bool refused = false;
        RunEvent event{RunEvent::Kind::WindowCloseRequested, label, std::nullopt,
                       [&refused] { refused = true; }};
        run_event(event);
        if (!refused) (void)w->close();
    });
}

void HeadlessApp::flush() {
    call([] {});
}

std::vector<std::string> HeadlessApp::opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

std::optional<int> HeadlessApp::exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

int HeadlessApp::restarts() const {
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

// Gives the exit code, or nullopt when the limit passed before any end_loop.
std::optional<int> HeadlessApp::wait_for_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_exit_code.has_value(); });
    return m_exit_code;
}

// ---- Tray, menus, shortcuts and second starts

Result<std::shared_ptr<Tray>> HeadlessApp::create_tray(TrayOptions options) {
    // A duplicate tray id fails; as with windows, the lookup and the insertion share one lock.
    return call([&]() -> Result<std::shared_ptr<Tray>> {
        std::lock_guard lock(m_mutex);
        if (m_trays.count(options.id))
            return fail("A tray icon with the id " + options.id + " already exists.");
        auto tray = std::make_shared<HeadlessTray>(std::move(options));
        m_trays[tray->id()] = tray;
        return std::shared_ptr<Tray>(tray);
    });
}

std::shared_ptr<Tray> HeadlessApp::tray(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : it->second;
}

Result<> HeadlessApp::set_app_menu(Menu menu, MenuHandler handler) {
    std::lock_guard lock(m_mutex);
    m_app_menu = std::move(menu);
    m_app_menu_handler = std::move(handler);
    return {};
}

// When a problem is configured, it goes to on_problem and nothing is registered; with no
// on_problem the registration is silently dropped.
void HeadlessApp::register_shortcut(const GlobalShortcut& shortcut, ShortcutHandler handler,
                                    ShortcutProblemHandler on_problem) {
    if (m_options.shortcut_problem) {
        if (on_problem) on_problem(*this, *m_options.shortcut_problem);
        return;
    }
    std::lock_guard lock(m_mutex);
    m_shortcuts.emplace_back(shortcut.accelerator, std::move(handler));
}

void HeadlessApp::choose_tray_item(const std::string& tray_id, const std::string& item_id) {
    // The tray is looked up under the lock and its handler run after release, so the handler may
    // call app methods that lock m_mutex. An unknown tray or a missing handler does nothing.
    call([&] {
        std::shared_ptr<HeadlessTray> found;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_trays.find(tray_id);
            if (it != m_trays.end()) found = it->second;
        }
        if (found && found->options().on_menu) found->options().on_menu(*this, item_id);
    });
}

void HeadlessApp::tray_icon_event(const std::string& tray_id, const TrayIconEvent& event) {
    call([&] {
        std::shared_ptr<HeadlessTray> found;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_trays.find(tray_id);
            if (it != m_trays.end()) found = it->second;
        }
        if (found && found->options().on_icon) found->options().on_icon(*this, event);
    });
}

// The handler is copied under the lock and run outside it, so it may replace the menu without
// deadlocking.
void HeadlessApp::choose_app_menu_item(const std::string& id) {
    call([&] {
        MenuHandler handler;
        {
            std::lock_guard lock(m_mutex);
            handler = m_app_menu_handler;
        }
        if (handler) handler(*this, id);
    });
}

// Every handler registered for this exact accelerator runs, in registration order. They are copied
// first, so a handler may register more without changing this round.
void HeadlessApp::press_shortcut(const std::string& accelerator, ShortcutState state) {
    call([&] {
        std::vector<ShortcutHandler> handlers;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [name, handler] : m_shortcuts)
                if (name == accelerator) handlers.push_back(handler);
        }
        for (auto& handler : handlers) handler(*this, accelerator, state);
    });
}

// The deep-link schemes come from the deep-link plugin settings; with no context or no such entry
// the list is empty.
void HeadlessApp::second_start(const std::vector<std::string>& args, const std::string& cwd,
                               const std::string& activation_token) {
    call([&] {
        std::vector<std::string> schemes;
        if (m_context) {
            const auto& settings = m_context->config.plugin_settings;
            auto deep_link = settings.find("deep-link");
            if (deep_link != settings.end()) schemes = deep_link_schemes(*deep_link);
        }
        deliver_second_start(*this, m_builder.on_second_instance, schemes,
                             SecondStart{args, cwd, activation_token});
    });
}

// Gives nullopt for an unknown id; the tray's record is copied after the app's lock is released.
std::optional<HeadlessTrayRecord> HeadlessApp::tray_record(const std::string& id) const {
    std::shared_ptr<HeadlessTray> found;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_trays.find(id);
        if (it == m_trays.end()) return std::nullopt;
        found = it->second;
    }
    return found->record();
}

std::optional<Menu> HeadlessApp::app_menu() const {
    std::lock_guard lock(m_mutex);
    return m_app_menu;
}

// Names come back in registration order, and an accelerator registered twice appears twice.
std::vector<std::string> HeadlessApp::shortcuts() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& [name, handler] : m_shortcuts) names.push_back(name);
    return names;
}

}  // namespace bc::fw
