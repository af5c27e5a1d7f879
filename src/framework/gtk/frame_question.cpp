#include "framework/gtk/frame_question.h"

#include <memory>

namespace bc::fw::gtk {

namespace {

// The question's name and form as the web-process module reads them
// (web_process/frame_message.h; the module is a layer of its own, built into
// a library of its own, so the two halves each spell it).
constexpr const char* kFrameOfMessage = "brindlecove.frame-of";

using Answer = std::function<void(NavigationFrame)>;

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    WebKitUserMessage* reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    bool sub = true;
    if (reply) {
        GVariant* value = webkit_user_message_get_parameters(reply);
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            sub = g_variant_get_boolean(value);
        g_object_unref(reply);
    }
    (*answer)(sub ? NavigationFrame::Sub : NavigationFrame::Main);
}

}  // namespace

void ask_frame(WebKitWebView* view, const std::string& url, bool redirect,
               std::function<void(NavigationFrame)> answer) {
    WebKitUserMessage* question =
        webkit_user_message_new(kFrameOfMessage, g_variant_new("(sb)", url.c_str(), redirect));
    webkit_web_view_send_message_to_page(view, question, nullptr, on_reply,
                                         new Answer(std::move(answer)));
}

}  // namespace bc::fw::gtk
