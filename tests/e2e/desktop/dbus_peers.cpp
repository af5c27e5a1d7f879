/*
 * Stands in for desktop D-Bus services in end-to-end tests: a status-notifier watcher, a
 * notification server, a launcher-badge listener and a global-shortcuts portal. Each peer is a
 * BusPeer with its own connection to the given bus address and its own GLib main loop on a private
 * thread. Objects and signal subscriptions are set up through on_loop, so their callbacks run on
 * that thread. The callbacks record what the application sends into vectors or optionals under the
 * peer's mutex and notify a condition variable. The test thread waits on that with a time limit,
 * then drives the application back with synchronous calls or signals.
 */
#include "dbus_peers.h"

#include <future>
#include <stdexcept>

namespace bc::e2e {

namespace {

// Parsed by interface_of when TrayHost registers; on_method records only item registration, and
// on_property answers all three properties.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Only GetCapabilities, GetServerInformation and Notify get real answers; the signals are declared
// so NotificationServer::click may emit them from this object.
constexpr const char* kNotificationsXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// on_method handles only CreateSession and BindShortcuts; every other method gets a NotSupported
// error.
constexpr const char* kShortcutsXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// "&s" borrows the string inside dict, and it is copied into the returned std::string. A missing
// key, or one that is not a string, gives "".
std::string lookup_text(GVariant* dict, const char* key) {
    const gchar* text = nullptr;
    return g_variant_lookup(dict, key, "&s", &text) ? text : "";
}

// Each XML constant holds one interface, taken as interfaces[0]. A reference is kept on it before
// the node is dropped, so the caller owns one reference and must unref it. Bad XML throws.
GDBusInterfaceInfo* interface_of(const char* xml) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!node) throw std::runtime_error("bad interface XML");
    GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return info;
}

// A synchronous call with a 5-second limit. It throws only when no reply arrives; the result code
// inside the reply is not looked at.
void own_name(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!reply) throw std::runtime_error(std::string("could not own ") + name);
    g_variant_unref(reply);
}

// Turns one layout tuple (id, properties, children) into a MenuNode. label, type and toggle-state
// are copied only when present with the expected type; otherwise the MenuNode defaults stay.
// Example: (5, {"label": <"Quit">}, []) gives id 5, label "Quit" and no children.
MenuNode parse_node(GVariant* node) {
    MenuNode result;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &result.id, &properties, &children);
    GVariant* value = nullptr;
    if ((value = g_variant_lookup_value(properties, "label", G_VARIANT_TYPE_STRING))) {
        result.label = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
    }
    if ((value = g_variant_lookup_value(properties, "type", G_VARIANT_TYPE_STRING))) {
        result.type = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
    }
    if ((value = g_variant_lookup_value(properties, "toggle-state", G_VARIANT_TYPE_INT32))) {
        result.toggle_state = g_variant_get_int32(value);
        g_variant_unref(value);
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // Each child is a variant wrapping the same tuple type, so recursion follows the menu's depth.
    while (g_variant_iter_next(&iter, "v", &child)) {
        result.children.push_back(parse_node(child));
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return result;
}

}  // namespace

// ---- BusPeer

BusPeer::BusPeer(const std::string& address) {
    // A connection of its own, not a shared bus object. It authenticates as a client and registers
    // with the bus, so it gets a unique name of its own; a failure throws with GLib's message.
    GError* error = nullptr;
    m_bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!m_bus) {
        std::string message = error ? error->message : "no bus";
        g_clear_error(&error);
        throw std::runtime_error("test peer: " + message);
    }
    // The loop thread makes m_context its thread-default, so objects and subscriptions made
    // through on_loop dispatch their callbacks on that thread.
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    m_thread = std::thread([this] {
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
}

// Subclass destructors run first and unregister through on_loop while the loop still runs. Only
// then is the loop quit and joined, before the connection is closed.
BusPeer::~BusPeer() {
    g_main_loop_quit(m_loop);
    m_thread.join();
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

// Runs fn on the loop thread and blocks until it has finished. Job and the promise live on the
// caller's stack, which holds because the caller waits for set_value.
void BusPeer::on_loop(const std::function<void()>& fn) {
    std::promise<void> done;
    struct Job {
        const std::function<void()>* fn;
        std::promise<void>* done;
    } job{&fn, &done};
    g_main_context_invoke(
        m_context,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            (*j->fn)();
            j->done->set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    done.get_future().wait();
}

// ---- MenuNode

const MenuNode* MenuNode::find(const std::string& wanted) const {
    // Depth-first, the node itself before its children; the first node whose label matches is
    // returned, and nullptr when none does.
    if (label == wanted) return this;
    for (const auto& child : children)
        if (const MenuNode* found = child.find(wanted)) return found;
    return nullptr;
}

// ---- TrayHost

TrayHost::TrayHost(const std::string& address) : BusPeer(address) {
    // One static vtable serves every instance; the `this` passed as user data tells the callbacks
    // which TrayHost they belong to.
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    // Registered from the loop thread, so the watcher's method and property calls are dispatched
    // there, not on the test thread.
    on_loop([&] {
        GDBusInterfaceInfo* info = interface_of(kWatcherXml);
        m_object = g_dbus_connection_register_object(bus(), "/StatusNotifierWatcher", info, &vtable,
                                                     this, nullptr, nullptr);
        g_dbus_interface_info_unref(info);
    });
    // The name is claimed only after the object exists, so anyone who finds the name also finds
    // the object.
    own_name(bus(), "org.kde.StatusNotifierWatcher");
}

TrayHost::~TrayHost() {
    on_loop([&] { g_dbus_connection_unregister_object(bus(), m_object); });
}

void TrayHost::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer data) {
    // Only item registration is recorded; host registration and any other call just get an empty
    // reply. A later registration replaces the earlier item.
    auto* self = static_cast<TrayHost*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        std::lock_guard lock(self->m_mutex);
        // A path instead of a name means the sender's own name.
        self->m_item = service && service[0] == '/' ? sender : service;
        self->m_changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The property list is fixed except for the item list, which is empty until an item registers and
// holds one entry after.
GVariant* TrayHost::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    const std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(self->m_mutex);
    const char* items[] = {self->m_item.c_str(), nullptr};
    return g_variant_new_strv(items, self->m_item.empty() ? 0 : 1);
}

// Returns nullopt when no item registers within the limit; otherwise the item's bus name as it
// stands then.
std::optional<std::string> TrayHost::wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, limit, [&] { return !m_item.empty(); })) return std::nullopt;
    return m_item;
}

// The item is copied under the lock and the call made without it, since on_method takes the same
// lock on the loop thread. nullptr means no item yet or a failed call, with a 5-second limit per
// call.
GVariant* TrayHost::call(const char* path, const char* interface, const char* method,
                         GVariant* parameters) {
    std::string item;
    {
        std::lock_guard lock(m_mutex);
        item = m_item;
    }
    if (item.empty()) return nullptr;
    return g_dbus_connection_call_sync(bus(), item.c_str(), path, interface, method, parameters,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// ToolTip is (icon name, pixmaps, title, text); only the title is returned, and "" when the call
// fails.
std::string TrayHost::tooltip() {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    if (!reply) return "";
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const gchar* title = nullptr;
    GVariant* pixmaps = nullptr;
    const gchar* icon = nullptr;
    const gchar* text = nullptr;
    g_variant_get(boxed, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &text);
    std::string result = title ? title : "";
    g_variant_unref(pixmaps);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return result;
}

namespace {

// Consumes the reply's reference and returns the value inside its single variant, which the caller
// must unref; null passes through.
GVariant* item_property(GVariant* reply) {
    if (!reply) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
}

}  // namespace

std::string TrayHost::icon_name() {
    GVariant* value =
        item_property(call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconName")));
    if (!value) return "";
    std::string name = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return name;
}

// Each entry is (width, height, pixel bytes); a width is kept only when the bytes number
// width·height·4. Example: 16×16 with 1024 bytes gives 16, while 16×16 with 1000 bytes is dropped.
std::vector<int> TrayHost::pixmap_widths() {
    GVariant* value =
        item_property(call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap")));
    std::vector<int> widths;
    if (!value) return widths;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
        if (g_variant_get_size(bytes) == static_cast<gsize>(width) * height * 4)
            widths.push_back(width);
        g_variant_unref(bytes);
    }
    g_variant_unref(value);
    return widths;
}

// Activates at position (0, 0); the reply, if any, is only freed.
void TrayHost::activate() {
    if (GVariant* reply = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                               g_variant_new("(ii)", 0, 0)))
        g_variant_unref(reply);
}

// Asks from the root, id 0, at depth -1 for the whole tree, with an empty property list. The
// revision is read and dropped; a failed call gives a default MenuNode.
MenuNode TrayHost::layout() {
    const gchar* none[] = {nullptr};
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none));
    if (!reply) return {};
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    MenuNode node = parse_node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return node;
}

// Sends a "clicked" event with int32 data 0 and timestamp 0 to the item with this id.
void TrayHost::click(int32_t id) {
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
}

// ---- NotificationServer

NotificationServer::NotificationServer(const std::string& address) : BusPeer(address) {
    // Same pattern as TrayHost: one static vtable, registration on the loop thread, then the name.
    static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
    on_loop([&] {
        GDBusInterfaceInfo* info = interface_of(kNotificationsXml);
        m_object = g_dbus_connection_register_object(bus(), "/org/freedesktop/Notifications", info,
                                                     &vtable, this, nullptr, nullptr);
        g_dbus_interface_info_unref(info);
    });
    own_name(bus(), "org.freedesktop.Notifications");
}

NotificationServer::~NotificationServer() {
    on_loop([&] { g_dbus_connection_unregister_object(bus(), m_object); });
}

void NotificationServer::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer data) {
    // Capabilities and server information are fixed. Notify is recorded, and any other method,
    // CloseNotification included, gets an empty reply and changes nothing.
    auto* self = static_cast<NotificationServer*>(data);
    const std::string m = method;
    if (m == "GetCapabilities") {
        const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "test", "test", "1", "1.2"));
    } else if (m == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // The replaces id and timeout are read but unused: every Notify adds a new notice.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                      &actions, &hints, &timeout);
        Notice notice{0, app, summary, body, {}, icon, {}, 0};
        gsize count = 0;
        // The returned array is freed, but its strings still belong to actions, so each is copied
        // before actions is unreffed.
        const gchar** list = g_variant_get_strv(actions, &count);
        for (gsize i = 0; i < count; ++i) notice.actions.emplace_back(list[i]);
        g_free(list);
        const gchar* entry = nullptr;
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) notice.desktop_entry = entry;
        // Only the first field of image-data, its width, is kept.
        if (GVariant* image = g_variant_lookup_value(hints, "image-data", nullptr)) {
            gint32 width = 0;
            g_variant_get_child(image, 0, "i", &width);
            notice.image_width = width;
            g_variant_unref(image);
        }
        g_variant_unref(actions);
        g_variant_unref(hints);
        {
            std::lock_guard lock(self->m_mutex);
            // Ids follow arrival order from 1: the first Notify gets 1, the second 2. They are
            // given under the lock, so the id always matches the notice's place in the list.
            notice.id = static_cast<uint32_t>(self->m_notices.size() + 1);
            self->m_notices.push_back(notice);
            self->m_changed.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notice.id));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// At the time limit it returns what was recorded, which may be fewer than count; the caller must
// check the size.
std::vector<Notice> NotificationServer::wait_for(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_notices.size() >= count; });
    return m_notices;
}

// Both signals are broadcast from the notifications path: the optional ActivationToken first, then
// ActionInvoked for the action "default". The flush sends them before the call returns.
void NotificationServer::click(uint32_t id, const std::string& activation_token) {
    if (!activation_token.empty())
        g_dbus_connection_emit_signal(bus(), nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActivationToken",
                                      g_variant_new("(us)", id, activation_token.c_str()), nullptr);
    g_dbus_connection_emit_signal(bus(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(bus(), nullptr, nullptr);
}

// ---- LauncherListener

LauncherListener::LauncherListener(const std::string& address) : BusPeer(address) {
    // Subscribed from the loop thread, so the callback runs there. It matches Update signals of
    // the launcher-entry interface from any sender and path.
    on_loop([&] {
        m_subscription = g_dbus_connection_signal_subscribe(
            bus(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
                auto* self = static_cast<LauncherListener*>(data);
                const gchar* uri = nullptr;
                GVariant* properties = nullptr;
                g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
                // When count or count-visible is missing, the update keeps 0 and false.
                BadgeUpdate update{uri, 0, false};
                g_variant_lookup(properties, "count", "x", &update.count);
                gboolean visible = FALSE;
                g_variant_lookup(properties, "count-visible", "b", &visible);
                update.visible = visible;
                g_variant_unref(properties);
                std::lock_guard lock(self->m_mutex);
                self->m_updates.push_back(update);
                self->m_changed.notify_all();
            },
            this, nullptr);
    });
}

LauncherListener::~LauncherListener() {
    on_loop([&] { g_dbus_connection_signal_unsubscribe(bus(), m_subscription); });
}

// Returns a copy, so the caller may read it while new updates arrive.
std::vector<BadgeUpdate> LauncherListener::updates() {
    std::lock_guard lock(m_mutex);
    return m_updates;
}

// Only the newest update counts. If an earlier one matched but a later one does not, the wait ends
// with nullopt.
std::optional<BadgeUpdate> LauncherListener::wait_for_last(
    const std::function<bool(const BadgeUpdate&)>& match, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return !m_updates.empty() && match(m_updates.back()); });
    if (m_updates.empty() || !match(m_updates.back())) return std::nullopt;
    return m_updates.back();
}

// ---- ShortcutsPortal

namespace {
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// The path part of a caller's unique name: ":1.42" gives "1_42".
std::string path_part(const std::string& unique_name) {
    // A name without ':' makes rfind give npos, and npos + 1 wraps to 0, so the whole name is
    // kept.
    std::string part = unique_name.substr(unique_name.rfind(':') + 1);
    for (char& c : part)
        if (c == '.') c = '_';
    return part;
}
}  // namespace

// m_answer decides, for every BindShortcuts, whether the binding is granted or refused.
ShortcutsPortal::ShortcutsPortal(const std::string& address, Answer answer)
    : BusPeer(address), m_answer(answer) {
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    on_loop([&] {
        GDBusInterfaceInfo* info = interface_of(kShortcutsXml);
        m_object = g_dbus_connection_register_object(bus(), kPortalPath, info, &vtable, this,
                                                     nullptr, nullptr);
        g_dbus_interface_info_unref(info);
    });
    own_name(bus(), "org.freedesktop.portal.Desktop");
}

ShortcutsPortal::~ShortcutsPortal() {
    on_loop([&] { g_dbus_connection_unregister_object(bus(), m_object); });
}

GVariant* ShortcutsPortal::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar*, GError**, gpointer) {
    // Only "version" is declared, so every property read returns 1.
    return g_variant_new_uint32(1);
}

void ShortcutsPortal::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar* method, GVariant* parameters,
                                GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ShortcutsPortal*>(data);
    const std::string m = method;
    const std::string client = path_part(sender);
    // Example: sender ":1.42" with handle_token "t1" gets request path
    // /org/freedesktop/portal/desktop/request/1_42/t1. The sender and session are stored for later
    // emit calls. The method reply goes out before the Response signal, so the client knows the
    // request path when the signal arrives.
    if (m == "CreateSession") {
        GVariant* options = nullptr;
        g_variant_get(parameters, "(@a{sv})", &options);
        const std::string request = "/org/freedesktop/portal/desktop/request/" + client + "/" +
                                    lookup_text(options, "handle_token");
        const std::string session = "/org/freedesktop/portal/desktop/session/" + client + "/" +
                                    lookup_text(options, "session_handle_token");
        g_variant_unref(options);
        {
            std::lock_guard lock(self->m_mutex);
            self->m_client = sender;
            self->m_session = session;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "session_handle",
                              g_variant_new_string(session.c_str()));
        self->respond(sender, request, 0, g_variant_builder_end(&results));
    } else if (m == "BindShortcuts") {
        const gchar* session = nullptr;
        GVariant* shortcuts = nullptr;
        const gchar* parent = nullptr;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent,
                      &options);
        const std::string request = "/org/freedesktop/portal/desktop/request/" + client + "/" +
                                    lookup_text(options, "handle_token");
        // asked is overwritten for each shortcut, so only the last one in the list is remembered.
        // An empty list still records a default ShortcutRequest.
        ShortcutRequest asked;
        GVariantBuilder bound;
        g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
            // The preferred trigger is echoed back as the trigger description.
            asked = {id, lookup_text(properties, "description"),
                     lookup_text(properties, "preferred_trigger")};
            GVariantBuilder described;
            g_variant_builder_init(&described, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&described, "{sv}", "description",
                                  g_variant_new_string(asked.description.c_str()));
            g_variant_builder_add(&described, "{sv}", "trigger_description",
                                  g_variant_new_string(asked.preferred_trigger.c_str()));
            g_variant_builder_add(&bound, "(sa{sv})", id, &described);
            g_variant_unref(properties);
        }
        g_variant_unref(shortcuts);
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        // Refused as a user's "no" in the portal's question: answer 1, nothing bound.
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // With Allow the results carry the bound list and code 0. Otherwise the builder is
        // cleared, unused, and the response is code 1 with empty results.
        if (self->m_answer == Answer::Allow)
            g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
        else
            g_variant_builder_clear(&bound);
        self->respond(sender, request, self->m_answer == Answer::Allow ? 0 : 1,
                      g_variant_builder_end(&results));
        // Recorded only after the Response has gone out, so wait_for_binding returns once the
        // client has been answered.
        std::lock_guard lock(self->m_mutex);
        self->m_request = asked;
        self->m_changed.notify_all();
    } else {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.NotSupported", "not in this test portal");
    }
}

// Addressed only to the client's unique name, on the request path. The results value passes into
// the new tuple through "@".
void ShortcutsPortal::respond(const std::string& client, const std::string& request, guint32 answer,
                              GVariant* results) {
    g_dbus_connection_emit_signal(bus(), client.c_str(), request.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", answer, results), nullptr);
}

// Returns the latest binding request, or nullopt if none arrived within the limit.
std::optional<ShortcutRequest> ShortcutsPortal::wait_for_binding(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_request.has_value(); });
    return m_request;
}

// Uses the client, session and shortcut id recorded by the latest CreateSession and BindShortcuts,
// with a timestamp in monotonic milliseconds and empty options. The flush sends the signal before
// the call returns.
void ShortcutsPortal::emit(const char* signal) {
    std::string client, session, id;
    {
        std::lock_guard lock(m_mutex);
        client = m_client;
        session = m_session;
        id = m_request ? m_request->id : "";
    }
    g_dbus_connection_emit_signal(
        bus(), client.c_str(), kPortalPath, kShortcutsInterface, signal,
        g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), g_get_monotonic_time() / 1000,
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr);
    g_dbus_connection_flush_sync(bus(), nullptr, nullptr);
}

void ShortcutsPortal::press() {
    // Sends Activated for the remembered shortcut.
    emit("Activated");
}
void ShortcutsPortal::release() {
    // Sends Deactivated for the remembered shortcut.
    emit("Deactivated");
}

}  // namespace bc::e2e
