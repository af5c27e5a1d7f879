// Desktop notifications through libnotify; a click is the default action.
#include <libnotify/notify.h>

#include "framework/gtk/gtk_app.h"

namespace bc::fw::gtk {

namespace {

struct ClickData {
    std::function<void()> on_click;
};

void on_default_action(NotifyNotification*, char*, gpointer data) {
    auto* click = static_cast<ClickData*>(data);
    if (click->on_click) click->on_click();
}

void delete_click(gpointer data) {
    delete static_cast<ClickData*>(data);
}

void on_closed(NotifyNotification* notification, gpointer) {
    g_object_unref(notification);
}

}  // namespace

Result<> GtkApp::show_notification(const Notification& notification) {
    // libnotify's objects belong to the loop thread; the caller waits for the
    // result only, never for the user.
    return call([&]() -> Result<> {
        if (!notify_is_initted() && !notify_init(notification.app_id.c_str()))
            return fail("the notification service could not be reached");
        notify_set_app_name(notification.app_id.c_str());
        NotifyNotification* n =
            notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
        notify_notification_add_action(n, "default", "Open", on_default_action,
                                       new ClickData{notification.on_click}, delete_click);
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
