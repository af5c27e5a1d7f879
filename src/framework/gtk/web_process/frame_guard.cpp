// The web process's half of the window guard, loaded by the engine into every
// web process of our web views. It sees each request before it is made and
// knows the documents of the page it belongs to, which the window's
// navigation policy cannot tell.
//
// - Our local pages load only as the page itself or for a page of ours: a
//   request for an app: address from any other document (a frame on the
//   service page, an image, a fetch) is cancelled, so no other page can frame
//   or read them.
// - The window asks which frame a navigation is for (frame_message.h); the
//   engine's question to the window does not say, and only the page's own
//   navigations may open the system's default program.
#include <webkit2/webkit-web-extension.h>

#include "frame_message.h"

namespace {

// Our own script world: the page's scripts cannot change what the questions
// below see (a replaced querySelectorAll, a getter on src).
WebKitScriptWorld* g_world = nullptr;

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

// Whether a frame element in the page's documents (and in the frames of
// those that this page may read) is about to load `url`: its src names it,
// or, for "about:srcdoc", it has a srcdoc. A frame's load starts before the
// window is asked, so its element is in place by the time the question
// arrives; the page's own navigations have no such element.
constexpr const char* kFrameLoads = R"JS((function (url, redirect) {
    const bare = (address) => address.split('#')[0];
    const wanted = bare(url);
    const names = (frame) => url === 'about:srcdoc' ? frame.hasAttribute('srcdoc')
                                                    : frame.src !== '' && bare(frame.src) === wanted;
    const search = (doc) => {
        if (!doc) return false;
        for (const frame of doc.querySelectorAll('iframe, frame')) {
            if (names(frame)) return true;
            let inner = null;
            try { inner = frame.contentDocument; } catch (e) {}
            if (search(inner)) return true;
        }
        return false;
    };
    return search(document);
}))JS";

JSCContext* our_context(WebKitWebPage* page) {
    // Deprecated for pages whose frames live in several processes; without
    // site isolation (this port's way) the page's frame is always here.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return webkit_frame_get_js_context_for_script_world(frame, g_world);
}

// A redirect belongs to the page when the page is loading a document of its
// own: the page's address has moved on from the document it shows (the
// frame's address moves on with it, its document's does not).
bool page_is_loading(WebKitWebPage* page) {
    JSCContext* context = our_context(page);
    JSCValue* shown = jsc_context_evaluate(context, "document.URL", -1);
    char* text = jsc_value_is_string(shown) ? jsc_value_to_string(shown) : nullptr;
    const bool loading = g_strcmp0(text, webkit_web_page_get_uri(page)) != 0;
    g_free(text);
    g_object_unref(shown);
    g_object_unref(context);
    return loading;
}

bool frame_loads(WebKitWebPage* page, const char* url) {
    JSCContext* context = our_context(page);
    JSCValue* search = jsc_context_evaluate(context, kFrameLoads, -1);
    JSCValue* found = jsc_value_function_call(search, G_TYPE_STRING, url, G_TYPE_NONE);
    const bool sub = jsc_value_is_boolean(found) && jsc_value_to_boolean(found);
    g_object_unref(found);
    g_object_unref(search);
    g_object_unref(context);
    return sub;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), bc::fw::gtk::kFrameOfMessage) != 0)
        return FALSE;
    GVariant* question = webkit_user_message_get_parameters(message);
    bool sub = true;
    if (question && g_variant_is_of_type(question, G_VARIANT_TYPE("(sb)"))) {
        const char* url = nullptr;
        gboolean redirect = FALSE;
        g_variant_get(question, "(&sb)", &url, &redirect);
        sub = redirect ? !page_is_loading(page) : frame_loads(page, url);
    }
    webkit_user_message_send_reply(
        message, webkit_user_message_new(bc::fw::gtk::kFrameOfMessage, g_variant_new_boolean(sub)));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_world = webkit_script_world_new();
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
