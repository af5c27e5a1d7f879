// The app: scheme that serves the embedded local pages, and the registration
// of both custom schemes with the engine.
#include <cstdio>

#include "context/app_context.h"
#include "framework/gtk/bridge_script.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/scheme_response.h"
#include "support/regular_file.h"

namespace bc::fw::gtk {

void GtkApp::register_schemes() {
    // The engine keeps its website data and caches in our own folders rather
    // than in folders named after the program.
    const auto data = data_dir_for(m_context->config.identifier) / "webkit";
    const auto cache = cache_dir_for(m_context->config.identifier) / "webkit";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    m_web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitWebContext* context = m_web_context;
    // The web-process half of the window guard lives beside the program. The
    // engine's web process opens it blindly and would wait for ever on a FIFO
    // in its place, so it is named to the engine only as a regular file.
    if (auto folder = resource_dir()) {
        const auto guard = *folder / "web-process";
        auto file = open_regular_file(guard / "brindlecove-frame-guard.so", OpenFor::Reading);
        if (!file)
            std::fprintf(stderr, "warning: the frame guard cannot be loaded: %s\n",
                         file.error().c_str());
        else if (!*file)
            std::fprintf(stderr, "warning: the frame guard is missing from %s\n", guard.c_str());
        else
            webkit_web_context_set_web_extensions_directory(context, guard.c_str());
    }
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
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                            "Not one of the application's pages.");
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
                             pages.content_security_policy(
                                 self->m_context->config.content_security_policy, served.path));
    finish(request, std::move(served.body), served.content_type, 200, headers);
}

}  // namespace bc::fw::gtk
