// libnotify, loaded when the first notification is shown (see
// support/lazy_library.h). Only the functions our code calls, each with the
// header's own declaration. Without the library notify_init() fails, which
// the caller reports as the notification's failure.
#include <libnotify/notify.h>

#include "support/lazy_library.h"

namespace {

// One handle shared by every wrapper below; it is never deleted, so it stays valid for calls made
// during shutdown.
bc::LazyLibrary& notify_library = *new bc::LazyLibrary("libnotify.so.4", "for notifications");

}  // namespace

extern "C" {

gboolean notify_init(const char* app_name) {
    BC_LAZY_REAL(notify_library, notify_init);
    // FALSE also when the library is missing. Because notify_is_initted then also answers FALSE, a
    // caller that checks it first tries notify_init again on every notification.
    return real ? real(app_name) : FALSE;
}

gboolean notify_is_initted(void) {
    BC_LAZY_REAL(notify_library, notify_is_initted);
    return real ? real() : FALSE;
}

void notify_set_app_name(const char* app_name) {
    BC_LAZY_REAL(notify_library, notify_set_app_name);
    // A no-op without the library; callers cannot see that the name was not set.
    if (real) real(app_name);
}

GList* notify_get_server_caps(void) {
    BC_LAZY_REAL(notify_library, notify_get_server_caps);
    // nullptr is an empty GList, so a caller scanning the server's capabilities finds none.
    return real ? real() : nullptr;
}

NotifyNotification* notify_notification_new(const char* summary, const char* body,
                                            const char* icon) {
    BC_LAZY_REAL(notify_library, notify_notification_new);
    // Without the library the notification is null; the setters below ignore it because they do
    // nothing either.
    return real ? real(summary, body, icon) : nullptr;
}

void notify_notification_set_hint_string(NotifyNotification* notification, const char* key,
                                         const char* value) {
    BC_LAZY_REAL(notify_library, notify_notification_set_hint_string);
    if (real) real(notification, key, value);
}

void notify_notification_set_image_from_pixbuf(NotifyNotification* notification,
                                               GdkPixbuf* pixbuf) {
    BC_LAZY_REAL(notify_library, notify_notification_set_image_from_pixbuf);
    if (real) real(notification, pixbuf);
}

void notify_notification_add_action(NotifyNotification* notification, const char* action,
                                    const char* label, NotifyActionCallback callback,
                                    gpointer user_data, GFreeFunc free_func) {
    BC_LAZY_REAL(notify_library, notify_notification_add_action);
    if (real) real(notification, action, label, callback, user_data, free_func);
}

const char* notify_notification_get_activation_token(NotifyNotification* notification) {
    BC_LAZY_REAL(notify_library, notify_notification_get_activation_token);
    // nullptr reads as "the server sent no token", the same answer a working library gives when
    // there is none.
    return real ? real(notification) : nullptr;
}

gboolean notify_notification_show(NotifyNotification* notification, GError** error) {
    BC_LAZY_REAL(notify_library, notify_notification_show);
    // Unlike the other wrappers, a missing library fills in the GError, so the caller's usual
    // error path gets a message. As in GLib generally, g_set_error_literal does nothing when
    // `error` is null.
    if (real) return real(notification, error);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                        "The notification library could not be loaded");
    return FALSE;
}

}  // extern "C"
