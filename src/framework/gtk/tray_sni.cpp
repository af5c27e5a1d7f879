/*
 * Exports a StatusNotifierItem object and a dbusmenu menu on the session bus, and turns a tray
 * host's calls into the application's icon and menu callbacks. The static callbacks in the
 * anonymous namespace receive the SniTray as user data. They forward property reads to property(),
 * method calls to activated(), menu clicks to chosen() and watcher appearances to
 * register_with_watcher(). start() must run first: it sets up the connection, the object, the menu
 * server, a per-tray bus name and the watcher watch that the other methods use, and the destructor
 * releases them. GtkApp keeps each created tray by id and delays start() until the first page has
 * ended.
 */
#include "framework/gtk/tray_sni.h"

#include <libdbusmenu-glib/menuitem.h>
#include <unistd.h>

#include "context/app_context.h"
#include "framework/gtk/accelerator.h"
#include "framework/gtk/gtk_app.h"

namespace bc::fw::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Key under which a menu item keeps its own copy of its entry id, read back by on_item_activated.
constexpr const char* kIdKey = "brindlecove-id";

// Parsed once by item_interface(). The property names here are the ones property() answers, and
// the method names are the ones activated() compares against.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
    // Parsed on the first call and never freed, so the returned interface info stays valid for
    // every registration.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    return node->interfaces[0];
}

// A floating empty a(iiay), used for the overlay and attention pixmaps and inside the tooltip,
// none of which this item ever fills.
GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // Every method call goes to activated() by name and always gets an empty reply, including
    // Scroll, which activated() ignores.
    static_cast<SniTray*>(data)->activated(method, parameters);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer data) {
    // Returns whatever property() builds for the name, including its nullptr for a name it does
    // not know.
    return static_cast<SniTray*>(data)->property(name);
}

// Only get and call handlers are given, because every property in kItemXml is read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    // GIO calls this each time the watcher name gains an owner, and at once if it already has one,
    // so the item registers again after a watcher restarts.
    static_cast<SniTray*>(data)->register_with_watcher();
}

// The dbusmenu "shortcut" property: one key combination, modifiers first.
void set_shortcut(DbusmenuMenuitem* item, const Accelerator& accelerator) {
    // The inner array lists the modifier names and then the key; the property itself is an array
    // of such combinations, here holding exactly one.
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    if (accelerator.modifiers & GDK_CONTROL_MASK)
        g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_CONTROL);
    if (accelerator.modifiers & GDK_MOD1_MASK)
        g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_ALT);
    if (accelerator.modifiers & GDK_SHIFT_MASK)
        g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_SHIFT);
    if (accelerator.modifiers & GDK_SUPER_MASK)
        g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_SUPER);
    const char* name = gdk_keyval_name(accelerator.key);
    // A keyval that GDK cannot name becomes an empty key string rather than a null one.
    g_variant_builder_add(&keys, "s", name ? name : "");
    GVariant* combination = g_variant_builder_end(&keys);
    dbusmenu_menuitem_property_set_variant(
        item, DBUSMENU_MENUITEM_PROP_SHORTCUT,
        g_variant_new_array(G_VARIANT_TYPE("as"), &combination, 1));
}

// One "(iiay)" pixmap: ARGB32 in network byte order, from RGBA rows.
GVariant* pixmap(const guint8* rgba, int width, int height, int stride) {
    // Example: a 2x1 image gives 8 bytes. Each RGBA pixel (r,g,b,a) is written as (a,r,g,b), which
    // is ARGB32 in big-endian order.
    std::vector<guint8> argb(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        // Rows are read by stride, which may be larger than width*4 because of padding, but they
        // are written packed.
        const guint8* row = rgba + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            guint8* out = argb.data() + (static_cast<size_t>(y) * width + x) * 4;
            out[0] = row[x * 4 + 3];
            out[1] = row[x * 4];
            out[2] = row[x * 4 + 1];
            out[3] = row[x * 4 + 2];
        }
    }
    // The bytes are copied into the variant, so argb may be freed when the function returns.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // @ay takes the ready byte array as it is; the floating tuple is sunk by the caller's builder.
    return g_variant_new("(ii@ay)", width, height, bytes);
}

// The application icon at sizes trays commonly draw, from its largest PNG,
// so a host picks a sharp one at any scale.
void add_icon_sizes(GVariantBuilder* pixmaps, int skip_size) {
    const std::string_view png = ctx::app_icon_png();
    // skip_size leaves out a square size that the options' own RGBA image already supplies.
    for (int size : {16, 22, 24, 32, 48, 64, 96, 128}) {
        if (size == skip_size) continue;
        // A fresh stream is made for each size because decoding reads it to the end. The stream
        // points at png without copying it.
        GInputStream* in = g_memory_input_stream_new_from_data(
            png.data(), static_cast<gssize>(png.size()), nullptr);
        // The aspect ratio is preserved, so a non-square icon gives a pixmap smaller than size on
        // one side.
        GdkPixbuf* decoded =
            gdk_pixbuf_new_from_stream_at_scale(in, size, size, TRUE, nullptr, nullptr);
        g_object_unref(in);
        // A size that fails to decode is skipped, so the array may end up with fewer entries, or
        // none.
        if (!decoded) continue;
        // pixmap() reads four bytes per pixel, so an image without alpha first gets an opaque
        // alpha channel. The extra ref lets both branches be released the same way.
        GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(decoded)
                              ? g_object_ref(decoded)
                              : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
        g_variant_builder_add_value(
            pixmaps, pixmap(gdk_pixbuf_read_pixels(rgba), gdk_pixbuf_get_width(rgba),
                            gdk_pixbuf_get_height(rgba), gdk_pixbuf_get_rowstride(rgba)));
        g_object_unref(rgba);
        g_object_unref(decoded);
    }
}

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    // Only items built from an entry with a non-empty id carry this data. Items without it are
    // ignored.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (id) static_cast<SniTray*>(data)->chosen(id);
}

}  // namespace

SniTray::SniTray(App& app, TrayOptions options, std::string title)
    : m_app(app),
      m_options(std::move(options)),
      m_title(std::move(title)),
      m_tooltip(m_options.tooltip) {}

// The guards let a tray that never started, or that found no bus, be destroyed. The connection is
// released last because the steps before it use it.
SniTray::~SniTray() {
    if (m_pixmaps) g_variant_unref(m_pixmaps);
    if (m_watch) g_bus_unwatch_name(m_watch);
    if (m_owner) g_bus_unown_name(m_owner);
    if (m_object && m_bus) g_dbus_connection_unregister_object(m_bus, m_object);
    if (m_menu_server) g_object_unref(m_menu_server);
    if (m_bus) g_object_unref(m_bus);
}

GVariant* SniTray::pixmaps() const {
    // Decoded when a tray host first asks: with no host they are never needed.
    if (m_pixmaps) return m_pixmaps;
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    const int w = m_options.icon_width, h = m_options.icon_height;
    // The options' image counts only when its byte size is exactly width*height*4. For example,
    // 16x16 needs 1024 bytes; any other length is dropped, and only the PNG sizes remain.
    const bool given =
        w > 0 && h > 0 && m_options.icon_rgba.size() == static_cast<size_t>(w) * h * 4;
    if (given)
        g_variant_builder_add_value(&pixmaps, pixmap(m_options.icon_rgba.data(), w, h, w * 4));
    // The given size is passed only when the image is square, because add_icon_sizes makes square
    // sizes; 0 matches none of its sizes.
    add_icon_sizes(&pixmaps, given && w == h ? w : 0);
    // ref_sink takes the floating result. The cache holds this reference until destruction, and
    // each reply from property() adds its own.
    m_pixmaps = g_variant_ref_sink(g_variant_builder_end(&pixmaps));

    return m_pixmaps;
}

Result<> SniTray::start() {
    GError* error = nullptr;
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!m_bus) {
        // No session bus: no tray host can show the icon, and the
        // application runs on without it.
        g_clear_error(&error);
        return {};
    }
    // The object is registered before the name is taken and the watcher is told, so it already
    // exists when a host first queries it. this is the user data of every vtable call.
    m_object = g_dbus_connection_register_object(m_bus, kItemPath, item_interface(), &kVTable, this,
                                                 nullptr, &error);
    if (!m_object) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("The tray icon could not be exported: " + message + ".");
    }
    // The menu's library is opened here; without it (said on stderr) the
    // icon still goes out, with no menu.
    m_menu_server = dbusmenu_server_new(kMenuPath);
    if (m_menu_server) {
        // build_root returns a reference owned by the caller, which is dropped once the server
        // holds the root.
        DbusmenuMenuitem* root = build_root(m_options.menu);
        dbusmenu_server_set_root(m_menu_server, root);
        g_object_unref(root);
    }

    // A counter shared by the whole process keeps names distinct. For example, pid 4242 gives
    // ...-4242-1 for the first tray and ...-4242-2 for the next.
    static int counter = 0;
    m_bus_name =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    // No ownership callbacks are passed, so the outcome of the name request is not observed here.
    m_owner = g_bus_own_name_on_connection(m_bus, m_bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           nullptr, nullptr, nullptr, nullptr);
    // The watch is set up after m_bus_name is set, because registration sends that name to the
    // watcher.
    m_watch = g_bus_watch_name_on_connection(m_bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             on_watcher_appeared, nullptr, this, nullptr);
    return {};
}

void SniTray::register_with_watcher() {
    if (!m_bus) return;
    // An asynchronous call with no reply callback, so its result is not seen; the next time the
    // watcher appears, the registration is sent again.
    g_dbus_connection_call(m_bus, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Each call builds a new floating value, except IconPixmap, which returns a new reference to the
// cached array. An unknown name yields nullptr.
GVariant* SniTray::property(const char* name) const {
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(m_options.id.c_str());
    if (n == "Title") return g_variant_new_string(m_title.c_str());
    // The status is always Active; nothing here switches it to another value.
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string(m_options.icon_name.c_str());
    if (n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
    if (n == "IconPixmap") return g_variant_ref(pixmaps());
    if (n == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), m_tooltip.c_str(), "");
    // Reported straight from menu_on_left_click.
    if (n == "ItemIsMenu") return g_variant_new_boolean(m_options.menu_on_left_click);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

// The coordinates in parameters are not used. Activate, SecondaryActivate and ContextMenu become
// the left, middle and right buttons; Scroll and any other name produce no event.
void SniTray::activated(const char* method, GVariant*) {
    const std::string m = method;
    TrayIconEvent event;
    if (m == "Activate")
        event.button = TrayIconEvent::Button::Left;
    else if (m == "SecondaryActivate")
        event.button = TrayIconEvent::Button::Middle;
    else if (m == "ContextMenu")
        event.button = TrayIconEvent::Button::Right;
    else
        return;
    // The host reports a finished click: the button's release.
    event.kind = TrayIconEvent::Kind::Click;
    event.state = TrayIconEvent::ButtonState::Up;
    // When no on_icon handler is set, the event is dropped.
    if (m_options.on_icon) m_options.on_icon(m_app, event);
}

void SniTray::chosen(const std::string& id) {
    // Handled after the menu's own signal, so the handler may replace the menu.
    auto self = shared_from_this();
    m_app.post([self, id] {
        if (self->m_options.on_menu) self->m_options.on_menu(self->m_app, id);
    });
}

void SniTray::emit(const char* signal) {
    // Does nothing until start() has found a bus and picked a name. The null destination
    // broadcasts the signal to every listener.
    if (!m_bus || m_bus_name.empty()) return;
    g_dbus_connection_emit_signal(m_bus, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                  nullptr);
}

Result<> SniTray::set_tooltip(const std::string& text) {
    // The change runs through the app's call, and the result is always success. Hosts read ToolTip
    // again after NewToolTip.
    m_app.call([&] {
        m_tooltip = text;
        emit("NewToolTip");
    });
    return {};
}

Result<> SniTray::set_menu(Menu menu) {
    m_app.call([&] {
        // A menu of the same entries in the same places keeps its items and
        // their ids, and only the changed properties travel: a host that
        // shows the menu while it changes still reaches the item it clicks.
        if (m_menu_server && same_shape(m_options.menu, menu)) {
            DbusmenuMenuitem* root = nullptr;
            // g_object_get returns its own reference to the root, released once the update is
            // done.
            g_object_get(m_menu_server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
            if (root) {
                // The menus have the same shape, so index i names the same item in the old menu,
                // the new one and the tree.
                update_items(root, m_options.menu, menu);
                g_object_unref(root);
            }
            m_options.menu = std::move(menu);
            return;
        }
        // The menu is kept even without a server, so a tray that has not started yet builds this
        // menu when start() runs.
        m_options.menu = std::move(menu);
        if (!m_menu_server) return;
        // A menu of a different shape gets a whole new tree in place of the old one.
        DbusmenuMenuitem* root = build_root(m_options.menu);
        dbusmenu_server_set_root(m_menu_server, root);
        g_object_unref(root);
    });
    return {};
}

// Labels, enabled, checked and accelerators may differ. For example, two menus that differ only in
// one label have the same shape and take the update path.
bool SniTray::same_shape(const Menu& a, const Menu& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].id != b[i].id || a[i].stock != b[i].stock ||
            !same_shape(a[i].children, b[i].children))
            return false;
    }
    return true;
}

void SniTray::update_items(DbusmenuMenuitem* parent, const Menu& old, const Menu& menu) {
    GList* children = dbusmenu_menuitem_get_children(parent);
    size_t i = 0;
    // The loop stops at whichever is shorter, the children or menu. After same_shape the two have
    // equal length.
    for (GList* child = children; child && i < menu.size(); child = child->next, ++i) {
        auto* item = static_cast<DbusmenuMenuitem*>(child->data);
        const MenuEntry& was = old[i];
        const MenuEntry& now = menu[i];
        // Separators have none of the properties updated below.
        if (now.kind == MenuEntry::Kind::Separator) continue;
        if (was.label != now.label)
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, now.label.c_str());
        if (was.enabled != now.enabled)
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, now.enabled);
        // The toggle state is sent only for check entries, the only ones built with a toggle type.
        if (now.kind == MenuEntry::Kind::Check && was.checked != now.checked)
            dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                               now.checked
                                                   ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        // An accelerator that no longer parses removes the shortcut instead of leaving the old one
        // in place.
        if (was.accelerator != now.accelerator) {
            if (auto accelerator = parse_accelerator(now.accelerator))
                set_shortcut(item, *accelerator);
            else
                dbusmenu_menuitem_property_remove(item, DBUSMENU_MENUITEM_PROP_SHORTCUT);
        }
        if (now.kind == MenuEntry::Kind::Submenu) update_items(item, was.children, now.children);
    }
}

DbusmenuMenuitem* SniTray::build_root(const Menu& menu) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    // A std::function, so that the lambda can call itself for submenu children.
    std::function<void(DbusmenuMenuitem*, const Menu&)> add = [&](DbusmenuMenuitem* parent,
                                                                  const Menu& entries) {
        for (const auto& entry : entries) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new();
            switch (entry.kind) {
                case MenuEntry::Kind::Separator:
                    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
                    break;
                case MenuEntry::Kind::Submenu:
                    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                                   entry.label.c_str());
                    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
                    add(item, entry.children);
                    break;
                case MenuEntry::Kind::Check:
                    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
                    dbusmenu_menuitem_property_set_int(
                        item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                        entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                      : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
                    // Check entries fall through to get a label and shortcut as plain items do.
                    [[fallthrough]];
                case MenuEntry::Kind::Item:
                // Predefined entries are built the same way as plain items; stock is not used
                // here.
                case MenuEntry::Kind::Predefined:
                    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                                   entry.label.c_str());
                    if (auto accelerator = parse_accelerator(entry.accelerator))
                        set_shortcut(item, *accelerator);
                    break;
            }
            // Set for every kind, separators included.
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                entry.enabled);
            // Only entries with an id report clicks back to the app. The copied id is freed
            // together with the item.
            if (!entry.id.empty()) {
                g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                 G_CALLBACK(on_item_activated), this);
            }
            dbusmenu_menuitem_child_append(parent, item);
            // The parent holds its own reference to the child, so the reference from creation is
            // dropped.
            g_object_unref(item);
        }
    };
    add(root, menu);
    return root;
}

// ---- GtkApp's tray

Result<std::shared_ptr<Tray>> GtkApp::create_tray(TrayOptions options) {
    // Runs through call. A duplicate id is refused under the mutex before anything is built.
    return call([&]() -> Result<std::shared_ptr<Tray>> {
        {
            std::lock_guard lock(m_mutex);
            if (m_trays.count(options.id))
                return fail("A tray icon with the id " + options.id + " already exists.");
        }
        auto tray =
            std::make_shared<SniTray>(*this, std::move(options), m_context->config.product_name);
        // After the first page, the tray starts now and a failure goes back to the caller. Before
        // it, start is queued, and its failure goes to fail_setup instead.
        if (m_first_page_ended) {
            if (auto started = tray->start(); !started) return fail(started.error());
        } else {
            // Changes before the export are kept and go out with it. The
            // export fails only when the bus refuses our own object, which
            // ends the start as it would have before the first page.
            after_first_page([tray] {
                if (auto started = tray->start(); !started) fail_setup(started.error());
            });
        }
        std::lock_guard lock(m_mutex);
        // The tray is stored even while its start is still pending, so tray(id) finds it at once.
        m_trays[tray->id()] = tray;
        return std::shared_ptr<Tray>(tray);
    });
}

std::shared_ptr<Tray> GtkApp::tray(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    // An unknown id gives nullptr.
    return it == m_trays.end() ? nullptr : it->second;
}

}  // namespace bc::fw::gtk
