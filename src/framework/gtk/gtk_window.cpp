// One application window: a GTK window holding the web view, its operations
// (run on the loop thread) and the engine's navigation and window requests.
#include "context/app_context.h"
#include "framework/gtk/active_window.h"
#include "framework/gtk/badge.h"
#include "framework/gtk/frame_question.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/present.h"
#include "framework/gtk/wayland.h"

namespace bc::fw::gtk {

namespace {
constexpr const char* kClosed = "The window is closed.";
}

GtkWebWindow::GtkWebWindow(GtkApp& app, WindowOptions options)
    : m_app(app),
      m_label(options.label),
      m_options(std::move(options)),
      m_menu_hidden(m_options.menu_hidden) {}

GtkWebWindow::~GtkWebWindow() = default;

void GtkWebWindow::build() {
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(m_window);
    gtk_window_set_title(m_window, m_options.title.c_str());
    gtk_window_set_default_size(m_window, m_options.width, m_options.height);
    gtk_window_set_resizable(m_window, m_options.resizable);
    gtk_window_set_keep_above(m_window, m_options.always_on_top);
    gtk_window_set_focus_on_map(m_window, m_options.focused);
    gtk_window_set_accept_focus(m_window, TRUE);
    if (m_options.min_size) {
        GdkGeometry hints{};
        hints.min_width = m_options.min_size->first;
        hints.min_height = m_options.min_size->second;
        gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (auto saved = m_app.saved_geometry(m_label)) {
        // The user cannot change the size of a window that is not
        // resizable, so only its place is the user's.
        if (m_options.resizable) gtk_window_set_default_size(m_window, (*saved)[2], (*saved)[3]);
        gtk_window_move(m_window, (*saved)[0], (*saved)[1]);
    } else if (m_options.centered) {
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    }
    const auto& icon = m_app.context().default_window_icon;
    if (icon) {
        GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      icon->width, icon->height, icon->width * 4);
        gtk_window_set_icon(m_window, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }

    m_view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_app.web_context(),
                                     "user-content-manager", m_app.content_manager(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_developer_extras(settings,
                                                g_getenv("BRINDLECOVE_DEVTOOLS") != nullptr);
    // Every request for a window reaches the new-window handler (no window is
    // ever made for it), so a script's window.open is not silently dropped.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // The application menu's bar sits above the web view.
    // A window that is not resizable takes at least the natural size of its
    // content, and GTK gives an empty web view a natural 200 by 200; the
    // view asks for the inner size itself instead.
    if (!m_options.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(m_view), m_options.width, m_options.height);
    m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(m_window), m_box);
    gtk_box_pack_end(GTK_BOX(m_box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_widget_show(m_box);
    m_app.attach_app_menu(*this);

    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    m_watch = std::make_unique<PageWatch>(m_view, m_label, [this](const PageEvent& event) {
        // The page that listened is gone with its engine.
        if (event.kind == PageEvent::Kind::EngineEnded) m_listeners.clear();
        m_app.first_page_ended();
        auto keep = shared_from_this();
        return m_app.page_event(event);
    });

    webkit_web_view_load_uri(m_view, m_options.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(m_view));
    if (m_options.visible) gtk_widget_show(GTK_WIDGET(m_window));
}

void GtkWebWindow::destroy() {
    if (!m_window) return;
    m_closed = true;
    m_watch.reset();
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    gtk_widget_destroy(GTK_WIDGET(m_window));
    g_object_unref(m_window);
    m_window = nullptr;
    m_view = nullptr;
}

Result<> GtkWebWindow::command(std::function<void()> fn) {
    // A window closed after this check finds its view gone when the command
    // runs, and the command does nothing.
    if (m_closed) return fail(kClosed);
    if (m_app.on_loop_thread()) {
        fn();
        return {};
    }
    auto self = shared_from_this();
    m_app.post([self, fn = std::move(fn)] { fn(); });
    return {};
}

Result<> GtkWebWindow::navigate(const std::string& url) {
    return command([this, url] {
        if (!m_view) return;
        // Pages read their data from the fragment once, when they load; an
        // address that differs only in its fragment would not load the page
        // again, so it is loaded afresh.
        const char* current = webkit_web_view_get_uri(m_view);
        // The same address still on its way: loading it again would only
        // start that load over (a page already loaded is loaded afresh).
        if (current && url == current && webkit_web_view_is_loading(m_view)) return;
        auto without_fragment = [](std::string_view address) {
            return address.substr(0, address.find('#'));
        };
        const bool same_document = current && url.find('#') != std::string::npos &&
                                   without_fragment(current) == without_fragment(url) &&
                                   url != current;
        webkit_web_view_load_uri(m_view, url.c_str());
        if (same_document) webkit_web_view_reload(m_view);
    });
}

Result<std::string> GtkWebWindow::url() {
    return m_app.call([this]() -> Result<std::string> {
        if (!m_view) return fail(kClosed);
        const char* uri = webkit_web_view_get_uri(m_view);
        return std::string(uri ? uri : "");
    });
}

Result<> GtkWebWindow::show() {
    return command([this] {
        if (m_window) gtk_widget_show(GTK_WIDGET(m_window));
    });
}

Result<> GtkWebWindow::hide() {
    return command([this] {
        if (!m_window) return;
        gint x, y, w, h;
        gtk_window_get_position(m_window, &x, &y);
        gtk_window_get_size(m_window, &w, &h);
        gtk_widget_hide(GTK_WIDGET(m_window));
        // A hidden window comes back where it was.
        gtk_window_move(m_window, x, y);
        (void)w;
        (void)h;
    });
}

Result<> GtkWebWindow::unminimize() {
    return command([this] {
        if (m_window) gtk_window_deiconify(m_window);
    });
}

Result<> GtkWebWindow::set_focus() {
    return command([this] {
        if (!m_window) return;
        present_window(m_window, m_app.take_activation_token());
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
    });
}

Result<bool> GtkWebWindow::is_visible() {
    return m_app.call([this]() -> Result<bool> {
        if (!m_window) return fail(kClosed);
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(m_window)));
    });
}

Result<bool> GtkWebWindow::is_focused() {
    return m_app.call([this]() -> Result<bool> {
        if (!m_window) return fail(kClosed);
        return gtk_window_has_toplevel_focus(m_window) || is_active_window(m_window);
    });
}

Result<bool> GtkWebWindow::is_minimized() {
    if (m_closed) return fail(kClosed);
    std::lock_guard lock(m_mutex);
    return m_minimized;
}

Result<> GtkWebWindow::close() {
    auto self = shared_from_this();
    return command([this, self] {
        // Closed meanwhile: the label may name a newer window by now.
        if (!m_window) return;
        m_app.forget_window(m_label);
        destroy();
    });
}

Result<> GtkWebWindow::eval(const std::string& script) {
    return command([this, script] {
        if (m_view)
            webkit_web_view_evaluate_javascript(m_view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    });
}

Result<> GtkWebWindow::set_zoom(double factor) {
    return command([this, factor] {
        if (m_view) webkit_web_view_set_zoom_level(m_view, factor);
    });
}

Result<> GtkWebWindow::set_badge_count(std::optional<int64_t> count) {
    if (m_closed) return fail(kClosed);
    {
        std::lock_guard lock(m_mutex);
        m_badge = count;
    }
    publish_badge(m_app.context().config.identifier, count);
    return {};
}

std::optional<int64_t> GtkWebWindow::badge() const {
    std::lock_guard lock(m_mutex);
    return m_badge;
}

Result<> GtkWebWindow::hide_menu() {
    return command([this] {
        m_menu_hidden = true;
        if (!m_menu_bar || !gtk_widget_get_visible(m_menu_bar)) return;
        gtk_widget_hide(m_menu_bar);
        // A window the user cannot resize keeps the height the bar gave it
        // unless it is told to fit its inner size again.
        if (m_window && !m_options.resizable)
            gtk_window_resize(m_window, m_options.width, m_options.height);
    });
}

void GtkWebWindow::set_menu_bar(GtkWidget* bar, GtkAccelGroup* accelerators) {
    if (!m_window) return;
    m_menu_bar = bar;
    gtk_box_pack_start(GTK_BOX(m_box), bar, FALSE, FALSE, 0);
    // A hidden bar delivers no accelerators, so they live on the window.
    gtk_window_add_accel_group(m_window, accelerators);
    if (m_menu_hidden)
        gtk_widget_hide(bar);
    else
        gtk_widget_show_all(bar);
}

Result<> GtkWebWindow::emit(const std::string& event, const Json& payload) {
    if (m_closed) return fail(kClosed);
    if (!m_listeners.listens(event)) return {};
    const std::string script = "window.__BRINDLECOVE__ && window.__BRINDLECOVE__.__dispatch(" +
                               Json(event).dump(-1, ' ', false, Json::error_handler_t::replace) +
                               ", " + payload.dump(-1, ' ', false, Json::error_handler_t::replace) +
                               ");";
    return eval(script);
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    bool refused = false;
    RunEvent event{RunEvent::Kind::WindowCloseRequested, self->m_label, std::nullopt,
                   [&refused] { refused = true; }};
    self->m_app.run_event(event);
    if (refused) return TRUE;
    auto keep = self->shared_from_this();
    self->m_app.forget_window(self->m_label);
    self->destroy();
    return TRUE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    std::lock_guard lock(self->m_mutex);
    self->m_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    gint x, y, w, h;
    gtk_window_get_position(self->m_window, &x, &y);
    gtk_window_get_size(self->m_window, &w, &h);
    // A Wayland client never learns where its window is; the stored place
    // (from an X11 session) stays as it was.
    if (is_wayland(gtk_widget_get_display(GTK_WIDGET(self->m_window)))) {
        auto saved = self->m_app.saved_geometry(self->m_label);
        x = saved ? (*saved)[0] : 0;
        y = saved ? (*saved)[1] : 0;
    }
    self->m_app.remember_geometry(self->m_label, x, y, w, h);
    return FALSE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string url = webkit_uri_request_get_uri(request);
    auto keep = self->shared_from_this();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (self->m_options.on_new_window) self->m_options.on_new_window(self->m_app, url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!self->m_options.on_navigation) return FALSE;
    // The engine asks the same question for the page and for every frame in
    // it, and its user-gesture flag stays set for whatever a click starts
    // (a frame the click adds loads "with a gesture" too): only a link the
    // user clicked counts as a click.
    Navigation navigation{url, NavigationFrame::Unknown,
                          webkit_navigation_action_is_user_gesture(action) &&
                              webkit_navigation_action_get_navigation_type(action) ==
                                  WEBKIT_NAVIGATION_TYPE_LINK_CLICKED};
    const auto decided = self->m_options.on_navigation(self->m_app, navigation);
    if (decided == NavigationDecision::Allow) return FALSE;
    if (decided == NavigationDecision::Refuse) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The engine waits for the decision while the web process says which
    // frame the load is for.
    g_object_ref(decision);
    ask_frame(view, url, webkit_navigation_action_is_redirect(action),
              [keep, decision, navigation](NavigationFrame frame) mutable {
                  navigation.frame = frame;
                  const bool allow =
                      !keep->m_closed && keep->m_options.on_navigation(keep->m_app, navigation) ==
                                             NavigationDecision::Allow;
                  if (allow)
                      webkit_policy_decision_use(decision);
                  else
                      webkit_policy_decision_ignore(decision);
                  g_object_unref(decision);
              });
    return TRUE;
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    // window.open() asks here rather than through a policy decision. No
    // window is ever made; the handler decides what else happens.
    auto* self = static_cast<GtkWebWindow*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto keep = self->shared_from_this();
    if (uri && self->m_options.on_new_window) self->m_options.on_new_window(self->m_app, uri);
    return nullptr;
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // A new document starts with no listeners of its own.
    if (load_event == WEBKIT_LOAD_COMMITTED) self->m_listeners.clear();
    if (load_event == WEBKIT_LOAD_FINISHED) self->m_app.first_page_ended();
}

}  // namespace bc::fw::gtk
