// Desktop notifications through libnotify; a click is the default action.
#include <libnotify/notify.h>

#include "context/app_context.h"
#include "framework/gtk/gtk_app.h"

namespace bc::fw::gtk {

namespace {

struct ClickData {
    GtkApp* app;
    std::function<void()> on_click;
};

void on_default_action(NotifyNotification* notification, char*, gpointer data) {
    auto* click = static_cast<ClickData*>(data);
    // A server that hands over an activation token with the click lets the
    // window the click brings up take the focus the desktop's way.
#if NOTIFY_CHECK_VERSION(0, 7, 10)
    if (const char* token = notify_notification_get_activation_token(notification))
        click->app->use_activation_token(token);
#else
    (void)notification;
#endif
    if (click->on_click) click->on_click();
}

void delete_click(gpointer data) {
    delete static_cast<ClickData*>(data);
}

void on_closed(NotifyNotification* notification, gpointer) {
    g_object_unref(notification);
}

// A server that reads markup in the body would take "<b>" or "&amp;" in the
// text as markup; one that does not shows the text as it is.
bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* cap = caps; cap; cap = cap->next)
        if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

std::string escape_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Where the theme has no icon of that name (a copy that was never installed)
// the notification carries the application's own image instead.
void add_image_unless_themed(NotifyNotification* n, const std::string& icon,
                             const std::optional<ctx::Image>& image) {
    if (!icon.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon.c_str()))
        return;
    if (!image || image->rgba.size() != static_cast<size_t>(image->width) * image->height * 4)
        return;
    GBytes* pixels = g_bytes_new(image->rgba.data(), image->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, image->width,
                                                  image->height, image->width * 4);
    notify_notification_set_image_from_pixbuf(n, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
}

}  // namespace

Result<> GtkApp::show_notification(const Notification& notification) {
    // libnotify's objects belong to the loop thread; the caller waits for the
    // result only, never for the user.
    return call([&]() -> Result<> {
        if (!notify_is_initted() && !notify_init(notification.app_name.c_str()))
            return fail("the notification service could not be reached");
        notify_set_app_name(notification.app_name.c_str());
        // The summary is plain text for every server; only the body may be
        // read as markup.
        const std::string body =
            server_reads_body_markup() ? escape_markup(notification.body) : notification.body;
        NotifyNotification* n = notify_notification_new(
            notification.title.c_str(), body.c_str(),
            notification.icon.empty() ? nullptr : notification.icon.c_str());
        if (!notification.desktop_entry.empty())
            notify_notification_set_hint_string(n, "desktop-entry",
                                                notification.desktop_entry.c_str());
        add_image_unless_themed(n, notification.icon, m_context->default_window_icon);
        notify_notification_add_action(n, "default", "Open", on_default_action,
                                       new ClickData{this, notification.on_click}, delete_click);
        g_signal_connect(n, "closed", G_CALLBACK(on_closed), nullptr);
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            std::string message = error ? error->message : "the notification could not be shown";
            g_clear_error(&error);
            g_object_unref(n);
            return fail(message);
        }
        return {};
    });
}

}  // namespace bc::fw::gtk
