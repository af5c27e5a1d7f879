/*
 * Holds the App members that do not depend on the desktop backend: a fatal report for state asked
 * for before registration, the MenuEntry factories, default answers for a tray, an application
 * menu and global shortcuts that report them as absent, exit handling, the activation token and
 * application events. Exit and event emission are posted to the loop, so run_event, end_loop and
 * the handlers run on the loop thread. The token and the listener list each sit behind their own
 * mutex.
 */
#include "framework/app.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace bc::fw {

void App::missing_state(const char* type_name) {
    std::fprintf(stderr,
                 "state not managed for type %s: it was asked for before it was registered\n",
                 type_name);
    // It aborts because there is no state to hand back.
    std::abort();
}

// ---- Menus as data

MenuEntry MenuEntry::item(std::string id, std::string label, std::string accelerator) {
    // Each factory sets only the fields its kind uses; the rest keep their defaults.
    MenuEntry entry;
    entry.kind = Kind::Item;
    entry.id = std::move(id);
    entry.label = std::move(label);
    entry.accelerator = std::move(accelerator);
    return entry;
}

MenuEntry MenuEntry::check(std::string id, std::string label, bool checked) {
    MenuEntry entry;
    entry.kind = Kind::Check;
    entry.id = std::move(id);
    entry.label = std::move(label);
    entry.checked = checked;
    return entry;
}

MenuEntry MenuEntry::submenu(std::string label, std::vector<MenuEntry> children) {
    MenuEntry entry;
    entry.kind = Kind::Submenu;
    entry.label = std::move(label);
    entry.children = std::move(children);
    return entry;
}

MenuEntry MenuEntry::separator() {
    MenuEntry entry;
    entry.kind = Kind::Separator;
    return entry;
}

MenuEntry MenuEntry::predefined(Stock stock, std::string label) {
    MenuEntry entry;
    entry.kind = Kind::Predefined;
    entry.stock = stock;
    entry.label = std::move(label);
    return entry;
}

// ---- What a backend without these facilities answers

Result<std::shared_ptr<Tray>> App::create_tray(TrayOptions) {
    return fail("This desktop has no tray.");
}

std::shared_ptr<Tray> App::tray(const std::string&) {
    // No tray can exist here, so every id gives nullptr.
    return nullptr;
}

Result<> App::set_app_menu(Menu, MenuHandler) {
    return fail("This desktop has no application menu.");
}

void App::register_shortcut(const GlobalShortcut&, ShortcutHandler,
                            ShortcutProblemHandler on_problem) {
    // The problem is reported only when a handler was given; the shortcut handler is dropped.
    if (on_problem)
        on_problem(*this,
                   {ShortcutProblem::Kind::NotOffered, "This desktop has no global shortcuts."});
}

// ---- Exit and the activation token

void App::exit(int code) {
    post([this, code] {
        // The event carries the code and a refuse callback that does nothing, so listeners cannot
        // stop this exit and end_loop always follows.
        RunEvent event{RunEvent::Kind::ExitRequested, {}, code, [] {}};
        run_event(event);
        end_loop(code);
    });
}

void App::request_exit() {
    post([this] {
        // A listener that calls the refuse callback during run_event sets this flag and keeps the
        // loop running; otherwise the loop ends with code 0.
        bool refused = false;
        RunEvent event{
            RunEvent::Kind::ExitRequested, {}, std::nullopt, [&refused] { refused = true; }};
        run_event(event);
        if (!refused) end_loop(0);
    });
}

void App::use_activation_token(const std::string& token) {
    // An empty token is ignored, so it never clears one already stored.
    if (token.empty()) return;
    std::lock_guard lock(m_token_mutex);
    m_activation_token = token;
}

std::string App::take_activation_token() {
    std::lock_guard lock(m_token_mutex);
    // Hands back the token and leaves it empty, so each token is taken once and a second call
    // gives "".
    return std::exchange(m_activation_token, {});
}

// ---- Application events

void App::listen_app_event(const std::string& event, AppEventHandler handler) {
    std::lock_guard lock(m_listeners_mutex);
    m_app_listeners.emplace_back(event, std::move(handler));
}

void App::emit_app_event(const std::string& event, const std::string& payload) {
    if (!on_loop_thread()) {
        // A call from another thread posts itself again with copies of the event and the payload
        // and returns at once.
        post([this, event, payload] { emit_app_event(event, payload); });
        return;
    }
    // Handlers are copied out so that one may listen to further events.
    std::vector<AppEventHandler> handlers;
    {
        std::lock_guard lock(m_listeners_mutex);
        for (const auto& [name, handler] : m_app_listeners)
            if (name == event) handlers.push_back(handler);
    }
    // Handlers run outside the lock, in registration order, only for the exact event name. A
    // handler added during this emission is not called for it.
    for (auto& handler : handlers) handler(*this, payload);
}

}  // namespace bc::fw
