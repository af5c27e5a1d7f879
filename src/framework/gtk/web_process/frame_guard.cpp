// The web process's half of the window guard, loaded by the engine into every
// web process of our web views. It sees each request before it is made and
// knows the top document of the page it belongs to, which the window's
// navigation policy cannot tell.
//
// - Our local pages load only as the page itself or for a page of ours: a
//   request for an app: address from any other document (a frame on the
//   service page, an image, a fetch) is cancelled, so no other page can frame
//   or read them.
#include <webkit2/webkit-web-extension.h>

namespace {

bool is_local_page(const char* uri) {
    return uri && g_str_has_prefix(uri, "app:");
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    // The page's address changes to the one it goes to as soon as the page
    // itself starts to load it, so an equal address is the page's own load.
    const char* top = webkit_web_page_get_uri(page);
    const bool own_load = top && g_strcmp0(top, uri) == 0;
    if (!is_local_page(uri)) return FALSE;
    return own_load || is_local_page(top) ? FALSE : TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
