#include "framework/gtk/page_watch.h"

#include <libsoup/soup.h>

namespace bc::fw::gtk {

namespace {

std::string termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it went over its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "it was ended";
    }
    return "it ended";
}

// A failure of the connection (refused, reset, timed out, the network process
// gone), as opposed to a cancelled load, a refusal by a policy or a missing file.
bool network_failure(const GError* error) {
    if (!error) return false;
    if (error->domain == WEBKIT_NETWORK_ERROR)
        return error->code == WEBKIT_NETWORK_ERROR_TRANSPORT ||
               error->code == WEBKIT_NETWORK_ERROR_FAILED;
    if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
    return error->domain == G_RESOLVER_ERROR || error->domain == SOUP_SESSION_ERROR;
}

// "scheme://host:port" of a web address; empty for any other address.
std::string web_origin(const char* address) {
    if (!address) return {};
    GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    std::string origin;
    const std::string scheme = g_uri_get_scheme(uri);
    if ((scheme == "http" || scheme == "https") && g_uri_get_host(uri))
        origin = scheme + "://" + g_uri_get_host(uri) + ":" + std::to_string(g_uri_get_port(uri));
    g_uri_unref(uri);
    return origin;
}

using Weak = std::weak_ptr<PageWatch*>;

void delete_weak(gpointer data, GClosure*) {
    delete static_cast<Weak*>(data);
}

}  // namespace

PageWatch::PageWatch(WebKitWebView* view, std::string label, Report report)
    : m_view(view),
      m_label(std::move(label)),
      m_report(std::move(report)),
      m_self(std::make_shared<PageWatch*>(this)) {
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_terminated), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "notify::uri", G_CALLBACK(on_uri), this);
    g_signal_connect(m_view, "resource-load-started", G_CALLBACK(on_resource), this);
}

PageWatch::~PageWatch() {
    g_signal_handlers_disconnect_by_data(m_view, this);
}

void PageWatch::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                              gpointer data) {
    auto* self = static_cast<PageWatch*>(data);
    self->m_session_asked = false;
    self->m_report(PageEvent{PageEvent::Kind::EngineEnded, self->m_label, self->m_last_uri,
                             termination_text(reason), false});
}

gboolean PageWatch::on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* uri,
                                   GError* error, gpointer data) {
    auto* self = static_cast<PageWatch*>(data);
    const PageAnswer answer = self->m_report(
        PageEvent{PageEvent::Kind::LoadFailed, self->m_label, uri ? uri : "",
                  error ? error->message : "the load failed", network_failure(error)});
    // The engine's error page would be loaded after this, and would cancel a
    // newer load: the one the window was given before the failure came (its
    // address is already the view's), or the page the handler put there.
    const char* current = webkit_web_view_get_uri(view);
    const bool moved_on = uri && current && std::string_view(uri) != current;
    if (answer == PageAnswer::OwnPage || moved_on) return TRUE;
    return FALSE;  // the engine's error page stays until the page is loaded again
}

void PageWatch::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    if (load_event == WEBKIT_LOAD_COMMITTED) static_cast<PageWatch*>(data)->m_session_asked = false;
}

void PageWatch::on_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
    // A view whose web process ended forgets its address; the watch keeps it.
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && *uri) static_cast<PageWatch*>(data)->m_last_uri = uri;
}

void PageWatch::on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                            gpointer data) {
    auto* self = static_cast<PageWatch*>(data);
    auto finished = +[](WebKitWebResource* resource, gpointer weak) {
        if (auto self = static_cast<Weak*>(weak)->lock()) (*self)->resource_finished(resource);
    };
    g_signal_connect_data(resource, "finished", G_CALLBACK(finished), new Weak(self->m_self),
                          delete_weak, GConnectFlags(0));
}

void PageWatch::resource_finished(WebKitWebResource* resource) {
    if (m_session_asked) return;
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    if (!response) return;
    const guint status = webkit_uri_response_get_status_code(response);
    if (status != SOUP_STATUS_UNAUTHORIZED && status != SOUP_STATUS_FORBIDDEN) return;
    const char* page = webkit_web_view_get_uri(m_view);
    const std::string origin = web_origin(page);
    if (origin.empty() || origin != web_origin(webkit_web_resource_get_uri(resource))) return;
    m_session_asked = true;
    check_session(page);
}

// Asks the engine for the cookies it holds for the page; none at all means
// the site's session is gone.
void PageWatch::check_session(const std::string& page) {
    WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(m_view);
    WebKitCookieManager* cookies =
        data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
    if (!cookies) return;
    auto answered = +[](GObject* source, GAsyncResult* result, gpointer weak) {
        std::unique_ptr<Weak> holder(static_cast<Weak*>(weak));
        GError* error = nullptr;
        GList* list =
            webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        const bool none = !list && !error;
        g_clear_error(&error);
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        auto self = holder->lock();
        if (!self || !none) return;
        PageWatch& watch = **self;
        watch.m_report(
            PageEvent{PageEvent::Kind::SessionLost, watch.m_label, watch.m_last_uri, {}, false});
    };
    webkit_cookie_manager_get_cookies(cookies, page.c_str(), nullptr, answered, new Weak(m_self));
}

}  // namespace bc::fw::gtk
