#include "framework/gtk/gtk_app.h"

#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "context/app_context.h"
#include "context/authority.h"
#include "framework/gtk/active_window.h"
#include "framework/gtk/badge.h"
#include "framework/gtk/bridge_script.h"
#include "framework/gtk/run.h"
#include "support/atomic_file.h"

namespace bc::fw::gtk {

namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string to_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

// A URI scheme response with a byte body and our headers.
void finish(WebKitURISchemeRequest* request, std::string body, const std::string& content_type,
            int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    const gsize size = body.size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Bodies of bridge calls are small JSON texts; anything larger is refused.
constexpr gsize kMaxCallBody = 1 << 20;

std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return std::string();
    std::string body;
    char buffer[8192];
    for (;;) {
        GError* error = nullptr;
        gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, &error);
        if (n < 0) {
            g_clear_error(&error);
            g_object_unref(in);
            return std::nullopt;
        }
        if (n == 0) break;
        body.append(buffer, static_cast<size_t>(n));
        if (body.size() > kMaxCallBody) {
            g_object_unref(in);
            return std::nullopt;
        }
    }
    g_object_unref(in);
    return body;
}

}  // namespace

// ---- GtkWebWindow

GtkWebWindow::GtkWebWindow(GtkApp& app, WindowOptions options)
    : m_app(app), m_label(options.label), m_options(std::move(options)) {}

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
        gtk_window_set_default_size(m_window, (*saved)[2], (*saved)[3]);
        gtk_window_move(m_window, (*saved)[0], (*saved)[1]);
    } else if (m_options.centered) {
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    }
    const auto& icon = m_app.context().default_window_icon;
    if (icon) {
        GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                      icon->height, icon->width * 4);
        gtk_window_set_icon(m_window, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager",
                                          m_app.content_manager(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("BRINDLECOVE_DEVTOOLS") != nullptr);
    // Every request for a window reaches the new-window handler (no window is
    // ever made for it), so a script's window.open is not silently dropped.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // The application menu's bar sits above the web view.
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

    webkit_web_view_load_uri(m_view, m_options.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(m_view));
    if (m_options.visible) gtk_widget_show(GTK_WIDGET(m_window));
}

void GtkWebWindow::destroy() {
    if (!m_window) return;
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    gtk_widget_destroy(GTK_WIDGET(m_window));
    g_object_unref(m_window);
    m_window = nullptr;
    m_view = nullptr;
}

void GtkWebWindow::command(std::function<void()> fn) {
    if (m_app.on_loop_thread()) {
        fn();
        return;
    }
    auto self = shared_from_this();
    m_app.post([self, fn = std::move(fn)] { fn(); });
}

Result<> GtkWebWindow::navigate(const std::string& url) {
    command([this, url] {
        if (!m_view) return;
        // Pages read their data from the fragment once, when they load; an
        // address that differs only in its fragment would not load the page
        // again, so it is loaded afresh.
        const char* current = webkit_web_view_get_uri(m_view);
        auto without_fragment = [](std::string_view address) { return address.substr(0, address.find('#')); };
        const bool same_document = current && url.find('#') != std::string::npos &&
                                   without_fragment(current) == without_fragment(url) && url != current;
        webkit_web_view_load_uri(m_view, url.c_str());
        if (same_document) webkit_web_view_reload(m_view);
    });
    return {};
}

Result<std::string> GtkWebWindow::url() {
    return m_app.call([this]() -> Result<std::string> {
        if (!m_view) return fail("The window is closed.");
        const char* uri = webkit_web_view_get_uri(m_view);
        return std::string(uri ? uri : "");
    });
}

Result<> GtkWebWindow::show() {
    command([this] {
        if (m_window) gtk_widget_show(GTK_WIDGET(m_window));
    });
    return {};
}

Result<> GtkWebWindow::hide() {
    command([this] {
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
    return {};
}

Result<> GtkWebWindow::unminimize() {
    command([this] {
        if (m_window) gtk_window_deiconify(m_window);
    });
    return {};
}

Result<> GtkWebWindow::set_focus() {
    command([this] {
        if (!m_window) return;
        gtk_window_present_with_time(m_window, GDK_CURRENT_TIME);
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
    });
    return {};
}

Result<bool> GtkWebWindow::is_visible() {
    return m_app.call([this]() -> Result<bool> {
        if (!m_window) return fail("The window is closed.");
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(m_window)));
    });
}

Result<bool> GtkWebWindow::is_focused() {
    return m_app.call([this]() -> Result<bool> {
        if (!m_window) return fail("The window is closed.");
        return gtk_window_has_toplevel_focus(m_window) || is_active_window(m_window);
    });
}

Result<bool> GtkWebWindow::is_minimized() {
    std::lock_guard lock(m_mutex);
    return m_minimized;
}

Result<> GtkWebWindow::close() {
    auto self = shared_from_this();
    command([this, self] {
        m_app.forget_window(m_label);
        destroy();
    });
    return {};
}

Result<> GtkWebWindow::eval(const std::string& script) {
    command([this, script] {
        if (m_view)
            webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return {};
}

Result<> GtkWebWindow::set_zoom(double factor) {
    command([this, factor] {
        if (m_view) webkit_web_view_set_zoom_level(m_view, factor);
    });
    return {};
}

Result<> GtkWebWindow::set_badge_count(std::optional<int64_t> count) {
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
    command([this] {
        m_menu_hidden = true;
        if (m_menu_bar) gtk_widget_hide(m_menu_bar);
    });
    return {};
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
    if (!m_listeners.listens(event)) return {};
    const std::string script = "window.__BRINDLECOVE__ && window.__BRINDLECOVE__.__dispatch(" +
                               Json(event).dump() + ", " + payload.dump() + ");";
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
    self->m_app.remember_geometry(self->m_label, x, y, w, h);
    return FALSE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string url = webkit_uri_request_get_uri(request);
    auto keep = self->shared_from_this();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (self->m_options.on_new_window) self->m_options.on_new_window(self->m_app, url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A frame whose document the page wrote inline goes nowhere; WebKit asks
    // for it like for any navigation and cannot say which frame it is for.
    if (url == "about:srcdoc") return FALSE;
    if (self->m_options.on_navigation &&
        self->m_options.on_navigation(self->m_app, url) == NavigationDecision::Refuse) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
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
    // A new document starts with no listeners of its own.
    if (load_event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWebWindow*>(data)->m_listeners.clear();
}

// ---- GtkApp

std::filesystem::path GtkApp::data_dir_of(const ctx::AppContext& context) {
    const char* base = g_get_user_data_dir();
    return std::filesystem::path(base ? base : "") / context.config.identifier;
}

GtkApp::GtkApp(Builder builder, std::shared_ptr<const ctx::AppContext> context, std::vector<std::string> args)
    : m_builder(std::move(builder)),
      m_context(std::move(context)),
      m_args(std::move(args)),
      m_settings(data_dir_of(*m_context) / "desktop.json") {
    std::error_code ec;
    m_exe_path = std::filesystem::canonical("/proc/self/exe", ec);
    m_loop_thread = std::this_thread::get_id();
    m_bridge = std::make_unique<Bridge>(*this, m_builder.invoke_handler, m_context->authority,
                                        [this](const std::string& label) -> EventListeners* {
                                            std::lock_guard lock(m_mutex);
                                            auto it = m_windows.find(label);
                                            return it == m_windows.end() ? nullptr : &it->second->listeners();
                                        });
}

GtkApp::~GtkApp() {
    if (m_content) g_object_unref(m_content);
    if (m_loop) g_main_loop_unref(m_loop);
}

void GtkApp::post(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

void GtkApp::register_schemes() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "app", on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

    m_content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, script);
    webkit_user_script_unref(script);
}

void GtkApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    const std::string path = parsed ? g_uri_get_path(parsed) : "/";
    if (parsed) g_uri_unref(parsed);
    if (host != "pages.invalid") {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not one of the application's pages.");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto& pages = self->m_context->pages;
    auto served = pages.serve(path);
    if (self->m_page_override) {
        if (auto body = self->m_page_override(served.path)) served.body = std::move(*body);
    }
    std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"}};
    if (served.html)
        headers.emplace_back("Content-Security-Policy",
                             pages.content_security_policy(self->m_context->config.content_security_policy,
                                                           served.path));
    finish(request, std::move(served.body), served.content_type, 200, headers);
}

void GtkApp::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header =
        request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
    const std::string origin = origin_header ? to_lower(origin_header) : "null";
    std::vector<std::pair<std::string, std::string>> headers{
        {"Access-Control-Allow-Origin", origin_header ? origin_header : "null"},
        {"Access-Control-Allow-Headers", "Content-Type"},
        {"Access-Control-Allow-Methods", "POST"},
        {"Cache-Control", "no-store"},
    };
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string(method) == "OPTIONS") {
        finish(request, "", "text/plain", 204, headers);
        return;
    }

    const char* path = webkit_uri_scheme_request_get_path(request);
    char* unescaped = g_uri_unescape_string(path && *path == '/' ? path + 1 : (path ? path : ""), nullptr);
    const std::string command = unescaped ? unescaped : "";
    g_free(unescaped);

    auto respond_now = [&](const BridgeReply& reply) {
        Json answer = reply.ok ? Json{{"ok", true}, {"value", reply.value}} : Json{{"ok", false}, {"error", reply.error}};
        finish(request, answer.dump(), "application/json", 200, headers);
    };

    auto body = read_body(request);
    auto window = self->window_of(webkit_uri_scheme_request_get_web_view(request));
    if (!body || !window) {
        respond_now(BridgeReply{false, nullptr, not_allowed_text(command)});
        return;
    }

    g_object_ref(request);
    BridgeCall call{command, *body, window->label(), origin};
    self->m_bridge->handle(call, [self, request, headers](BridgeReply reply) {
        auto deliver = [request, headers, reply = std::move(reply)] {
            Json answer = reply.ok ? Json{{"ok", true}, {"value", reply.value}}
                                   : Json{{"ok", false}, {"error", reply.error}};
            finish(request, answer.dump(), "application/json", 200, headers);
            g_object_unref(request);
        };
        if (self->on_loop_thread())
            deliver();
        else
            self->post(std::move(deliver));
    });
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

void GtkApp::exit(int code) {
    post([this, code] {
        RunEvent event{RunEvent::Kind::ExitRequested, {}, code, [] {}};
        run_event(event);
        m_exit_code = code;
        if (m_loop) g_main_loop_quit(m_loop);
    });
}

void GtkApp::request_exit() {
    post([this] {
        bool refused = false;
        RunEvent event{RunEvent::Kind::ExitRequested, {}, std::nullopt, [&refused] { refused = true; }};
        run_event(event);
        if (refused) return;
        m_exit_code = 0;
        if (m_loop) g_main_loop_quit(m_loop);
    });
}

void GtkApp::restart() {
    post([this] {
        m_restart = true;
        m_exit_code = 0;
        if (m_loop) g_main_loop_quit(m_loop);
    });
}

Result<std::filesystem::path> GtkApp::app_data_dir() {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return fail("The user's data folder is not known.");
    return data_dir_of(*m_context);
}

Result<std::filesystem::path> GtkApp::resource_dir() {
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return fail("The program's own folder could not be found: " + ec.message() + ".");
    return exe.parent_path();
}

Result<> GtkApp::open_url(const std::string& url) {
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    const std::string scheme = parsed ? to_lower(g_uri_get_scheme(parsed)) : "";
    if (parsed) g_uri_unref(parsed);
    if (scheme != "http" && scheme != "https" && scheme != "mailto")
        return fail("Only web and mail addresses are opened.");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "no program opens it";
        g_clear_error(&error);
        return fail("The address could not be opened: " + message + ".");
    }
    return {};
}

Result<> GtkApp::open_path(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return fail("Only folders are opened.");
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    g_object_unref(file);
    if (!ok) {
        std::string message = error ? error->message : "no program opens it";
        g_clear_error(&error);
        return fail("The folder could not be opened: " + message + ".");
    }
    return {};
}

Result<> GtkApp::add_remote_grant(const ctx::RemoteGrant& grant) {
    return m_context->authority->add_remote_grant(grant);
}

void GtkApp::remember_geometry(const std::string& label, int x, int y, int w, int h) {
    std::lock_guard lock(m_mutex);
    m_geometry[label] = Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

std::optional<std::array<int, 4>> GtkApp::saved_geometry(const std::string& label) {
    std::lock_guard lock(m_mutex);
    if (!m_geometry_loaded) {
        m_geometry_loaded = true;
        if (auto dir = app_data_dir()) {
            std::ifstream in(*dir / "window-state.json");
            std::stringstream text;
            text << in.rdbuf();
            auto parsed = Json::parse(text.str(), nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object()) m_geometry = parsed;
        }
    }
    auto it = m_geometry.find(label);
    if (it == m_geometry.end() || !it->is_object()) return std::nullopt;
    try {
        return std::array<int, 4>{it->at("x").get<int>(), it->at("y").get<int>(), it->at("width").get<int>(),
                                  it->at("height").get<int>()};
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

void GtkApp::save_window_state() {
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        if (!m_geometry_loaded || m_geometry.empty()) return;
        text = m_geometry.dump(2) + "\n";
    }
    if (auto dir = app_data_dir()) (void)write_file_atomic(*dir / "window-state.json", text);
}

int GtkApp::run() {
    register_schemes();
    m_loop = g_main_loop_new(nullptr, FALSE);
    (void)m_settings.load();
    post([this] {
        if (m_builder.setup) {
            auto result = m_builder.setup(*this);
            if (!result) {
                std::fprintf(stderr, "error while running the desktop app's setup: %s\n", result.error().c_str());
                std::fflush(stderr);
                _exit(1);
            }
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
    {
        // Saved positions are only worth writing once something was recorded.
        std::lock_guard lock(m_mutex);
        m_geometry_loaded = true;
    }
    save_window_state();
    RunEvent exit_event{RunEvent::Kind::Exit, {}, m_exit_code, [] {}};
    run_event(exit_event);
    if (m_restart) {
        std::vector<char*> argv;
        for (auto& a : m_args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The path the program was started from: after an update's folder
        // swap it names the new program, while /proc/self/exe still names the
        // old, removed one.
        execv(m_exe_path.c_str(), argv.data());
        std::fprintf(stderr, "restart failed\n");
    }
    return m_exit_code;
}

}  // namespace bc::fw::gtk

namespace bc::fw {

int run_desktop(Builder builder, ContextFactory build_context, int argc, char** argv) {
    gtk_init(&argc, &argv);
    int large = 0;
    gint w = 0, h = 0;
    if (gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &w, &h)) large = std::max(w, h);
    auto decode = [](std::string_view png, int size) -> Result<ctx::Image> {
        GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(in, size, size, TRUE, nullptr, &error);
        g_object_unref(in);
        if (!pixbuf) {
            std::string message = error ? error->message : "unknown image";
            g_clear_error(&error);
            return fail(message);
        }
        GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        ctx::Image image;
        image.width = gdk_pixbuf_get_width(rgba);
        image.height = gdk_pixbuf_get_height(rgba);
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
        image.rgba.reserve(static_cast<size_t>(image.width) * image.height * 4);
        for (int y = 0; y < image.height; ++y)
            image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
        g_object_unref(rgba);
        g_object_unref(pixbuf);
        return image;
    };
    auto context = build_context(large, decode);
    std::vector<std::string> args(argv, argv + argc);
    gtk::GtkApp app(std::move(builder), std::move(context), std::move(args));
    if (app.claim_single_instance()) return 0;
    return app.run();
}

}  // namespace bc::fw
