/*
 * Binds one global shortcut through the desktop portal over D-Bus in two asynchronous steps:
 * CreateSession, then BindShortcuts on the session that step returns. Each step goes through ask,
 * which subscribes to the Request's Response signal before making the method call; on_called moves
 * that watch if the portal chose another path, and on_response hands the results to the pending
 * Answer. Once a session is open, Activated and Deactivated signals reach the handler as press and
 * release. Failures reach on_problem at most once, and the destructor cancels pending calls and
 * drops every subscription.
 */
#include "framework/gtk/shortcut_portal.h"

#include <gio/gio.h>

#include <utility>

namespace bc::fw::gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// The answers of Request.Response.
constexpr guint32 kAnswerSuccess = 0;
// bound treats this answer like a success that lists no shortcut. Any other non-zero answer is
// reported with its number.
constexpr guint32 kAnswerCancelled = 1;

// The same prefix with a random 32-bit number names both the request handle and the session
// handle.
std::string new_token() {
    return "brindlecove_" + std::to_string(g_random_int());
}

// A text or object-path value of a vardict; empty when there is none.
std::string lookup_path(GVariant* dict, const char* key) {
    // Any type is looked up here. A value that is neither a string nor an object path gives empty
    // text, just as a missing key does.
    GVariant* value = g_variant_lookup_value(dict, key, nullptr);
    if (!value) return {};
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

// True when the results' "shortcuts" array holds an entry with this id. A missing array, or one of
// another type, counts as not found, and the loop stops at the first match.
bool lists_shortcut(GVariant* results, const std::string& id) {
    GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!shortcuts) return false;
    bool found = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* name = nullptr;
    GVariant* properties = nullptr;
    while (!found && g_variant_iter_next(&iter, "(&s@a{sv})", &name, &properties)) {
        found = id == name;
        g_variant_unref(properties);
    }
    g_variant_unref(shortcuts);
    return found;
}

}  // namespace

// Holds one binding for as long as the object lives. Signal callbacks get a raw this with no
// destroy notify, so every subscription has to end in the destructor before the object goes.
class PortalShortcut {
  public:
    PortalShortcut(App& app, GlobalShortcut shortcut, std::string trigger, ShortcutHandler handler,
                   ShortcutProblemHandler on_problem)
        : m_app(app),
          m_shortcut(std::move(shortcut)),
          m_trigger(std::move(trigger)),
          m_handler(std::move(handler)),
          m_on_problem(std::move(on_problem)),
          m_cancel(g_cancellable_new()) {}

    ~PortalShortcut() {
        // Cancelling first makes outstanding calls finish with CANCELLED, and on_called returns on
        // that without touching the freed object. The Request watch and both shortcut signals are
        // then unsubscribed before the bus is released.
        g_cancellable_cancel(m_cancel);
        if (m_bus) {
            end_request();
            for (guint id : {m_activated, m_deactivated})
                if (id) g_dbus_connection_signal_unsubscribe(m_bus, id);
            g_object_unref(m_bus);
        }
        g_object_unref(m_cancel);
    }

    void start() {
        GError* error = nullptr;
        // This is the only blocking call. On failure m_bus stays null, so the destructor skips all
        // bus cleanup and nothing further is asked.
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_bus) {
            problem(std::string("There is no session bus to reach the desktop's shortcuts: ") +
                    (error ? error->message : "unknown error") + ".");
            g_clear_error(&error);
            return;
        }
        // Request objects live under the caller's unique name, ":" dropped
        // and "." made "_".
        std::string sender = g_dbus_connection_get_unique_name(m_bus);
        // For example, the unique name ":1.42" becomes "1_42", which the Request path in ask then
        // uses.
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        m_sender = sender;

        const std::string token = new_token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(new_token().c_str()));
        ask("CreateSession", g_variant_new("(a{sv})", &options), token,
            [this](guint32 answer, GVariant* results) { session_opened(answer, results); });
    }

  private:
    using Answer = std::function<void(guint32 answer, GVariant* results)>;

    // Calls a portal method that answers through a Request object. The
    // answer is subscribed to before the call, so a quick one is not missed.
    void ask(const char* method, GVariant* parameters, const std::string& token, Answer answer) {
        // Only one answer is pending at a time; a later ask replaces it, and watch_request drops
        // the earlier subscription.
        m_answer = std::move(answer);
        watch_request("/org/freedesktop/portal/desktop/request/" + m_sender + "/" + token);
        g_dbus_connection_call(m_bus, kPortalName, kPortalPath, kShortcutsInterface, method,
                               parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                               m_cancel, on_called, new Call{this, m_request_path});
    }

    struct Call {
        PortalShortcut* self;
        std::string expected_path;
    };

    void watch_request(const std::string& path) {
        end_request();
        m_request_path = path;
        m_request = g_dbus_connection_signal_subscribe(
            m_bus, kPortalName, kRequestInterface, "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, this, nullptr);
    }

    void end_request() {
        // The id is zeroed afterwards, so a second call, including the one in the destructor, does
        // nothing.
        if (m_request) g_dbus_connection_signal_unsubscribe(m_bus, m_request);
        m_request = 0;
    }

    static void on_called(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Cancelled: the object is gone.
        if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_clear_error(&error);
            return;
        }
        PortalShortcut* self = call->self;
        // The reply still belongs to the pending step only while an answer is waiting and the
        // watched path is the one this call expected.
        const bool waiting = self->m_answer && self->m_request_path == call->expected_path;
        if (!reply) {
            if (waiting) {
                self->end_request();
                self->m_answer = nullptr;
                self->problem(std::string("This desktop offers no global shortcuts portal (") +
                              error->message + ").");
            }
            g_clear_error(&error);
            return;
        }
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // Portals older than the handle_token option choose the path.
        if (waiting && handle && call->expected_path != handle) self->watch_request(handle);
        g_variant_unref(reply);
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
        auto* self = static_cast<PortalShortcut*>(data);
        // Signals of another shape are ignored and leave the request watched and the answer
        // pending.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 answer = 0;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &answer, &results);
        // The watch and m_answer are cleared before the answer runs, because the answer may call
        // ask, which sets a new answer and a new subscription.
        self->end_request();
        Answer next = std::move(self->m_answer);
        self->m_answer = nullptr;
        if (next) next(answer, results);
        g_variant_unref(results);
    }

    void session_opened(guint32 answer, GVariant* results) {
        // A non-success answer, or a success without session_handle, leaves m_session empty, so
        // the signal filter in on_activated matches nothing.
        m_session = answer == kAnswerSuccess ? lookup_path(results, "session_handle") : "";
        if (m_session.empty()) {
            problem("The desktop's shortcuts portal opened no session (answer " +
                    std::to_string(answer) + ").");
            return;
        }
        // Both signals are subscribed before BindShortcuts is asked and share one callback, which
        // tells them apart by the signal's name.
        m_activated = g_dbus_connection_signal_subscribe(
            m_bus, kPortalName, kShortcutsInterface, "Activated", kPortalPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_activated, this, nullptr);
        m_deactivated = g_dbus_connection_signal_subscribe(
            m_bus, kPortalName, kShortcutsInterface, "Deactivated", kPortalPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_activated, this, nullptr);

        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description",
                              g_variant_new_string(m_shortcut.description.c_str()));
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                              g_variant_new_string(m_trigger.c_str()));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", m_shortcut.id.c_str(), &properties);
        const std::string token = new_token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        // No parent window: the desktop places its question on its own.
        ask("BindShortcuts",
            g_variant_new("(oa(sa{sv})sa{sv})", m_session.c_str(), &shortcuts, "", &options), token,
            [this](guint32 answer, GVariant* results) { bound(answer, results); });
    }

    void bound(guint32 answer, GVariant* results) {
        // Success counts only when the returned list names this id. A success without it, or
        // Cancelled, is reported as a refusal, and any other answer, say 2, as "... did not bind
        // <trigger> (answer 2)."
        if (answer == kAnswerSuccess && lists_shortcut(results, m_shortcut.id)) return;
        if (answer == kAnswerSuccess || answer == kAnswerCancelled)
            problem("The desktop's user did not allow the shortcut " + m_trigger + ".");
        else
            problem("The desktop's shortcuts portal did not bind " + m_trigger + " (answer " +
                    std::to_string(answer) + ").");
    }

    static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* signal, GVariant* parameters, gpointer data) {
        auto* self = static_cast<PortalShortcut*>(data);
        // The timestamp and options are read only to match the signal's shape and are not used.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        guint64 timestamp = 0;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
        g_variant_unref(options);
        // Signals for other sessions, or for other shortcuts of the same session, are ignored.
        if (self->m_session != session || self->m_shortcut.id != id || !self->m_handler) return;
        const auto state =
            std::string(signal) == "Activated" ? ShortcutState::Pressed : ShortcutState::Released;
        self->m_handler(self->m_app, self->m_shortcut.accelerator, state);
    }

    void problem(std::string message) {
        if (!m_on_problem) return;
        // At most once.
        auto report = std::move(m_on_problem);
        m_on_problem = nullptr;
        report(m_app, {ShortcutProblem::Kind::NotOffered, std::move(message)});
    }

    App& m_app;
    GlobalShortcut m_shortcut;
    std::string m_trigger;
    ShortcutHandler m_handler;
    ShortcutProblemHandler m_on_problem;
    GCancellable* m_cancel = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::string m_sender;
    // Path of the Request being watched, compared against Call::expected_path in on_called.
    std::string m_request_path;
    // Subscription id of the Response signal, or 0 when nothing is watched.
    guint m_request = 0;
    Answer m_answer;
    // Session object path, empty until CreateSession succeeds.
    std::string m_session;
    guint m_activated = 0;
    guint m_deactivated = 0;
};

std::shared_ptr<PortalShortcut> bind_portal_shortcut(App& app, const GlobalShortcut& shortcut,
                                                     const std::string& trigger,
                                                     ShortcutHandler handler,
                                                     ShortcutProblemHandler on_problem) {
    auto binding = std::make_shared<PortalShortcut>(app, shortcut, trigger, std::move(handler),
                                                    std::move(on_problem));
    // start runs before the pointer is returned, so a missing session bus reaches on_problem
    // during this call.
    binding->start();
    return binding;
}

}  // namespace bc::fw::gtk
