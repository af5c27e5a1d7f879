/*
 * Shows modal message windows that block the caller until they close. show_error_window relies on
 * the dialog's own run loop. show_waiting_window runs a private GMainLoop that either of two
 * sources quits: a 100 ms timeout that polls done, or the dialog's response. A Waiting record on
 * the stack, shared by both sources, tells which came first.
 */
#include "framework/gtk/error_window.h"

#include <gtk/gtk.h>

namespace bc::fw::gtk {

void show_error_window(const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", text.c_str());
    if (const char* name = g_get_application_name()) gtk_window_set_title(GTK_WINDOW(dialog), name);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

namespace {

struct Waiting {
    // Held by reference: the caller's function outlives the wait, since both live for the duration
    // of show_waiting_window.
    const std::function<bool()>& done;
    GMainLoop* loop;
    bool came = false;
};

gboolean check_done(gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    // Continuing keeps the poll running every 100 ms; only a true result sets came and removes the
    // source.
    if (!waiting->done()) return G_SOURCE_CONTINUE;
    waiting->came = true;
    g_main_loop_quit(waiting->loop);
    return G_SOURCE_REMOVE;
}

void closed(GtkDialog*, gint, gpointer data) {
    g_main_loop_quit(static_cast<Waiting*>(data)->loop);
}

}  // namespace

bool show_waiting_window(const std::string& title, const std::string& text,
                         const std::function<bool()>& done) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    Waiting waiting{done, g_main_loop_new(nullptr, FALSE)};
    // The close button and the window manager's close both answer.
    g_signal_connect(dialog, "response", G_CALLBACK(closed), &waiting);
    const guint check = g_timeout_add(100, check_done, &waiting);
    gtk_widget_show_all(dialog);
    g_main_loop_run(waiting.loop);
    // When done ended the loop, its source already removed itself; otherwise the timeout must be
    // removed before waiting leaves scope, or it would fire on a dead pointer.
    if (!waiting.came) g_source_remove(check);
    gtk_widget_destroy(dialog);
    // The window leaves the screen before whatever comes next.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_main_loop_unref(waiting.loop);
    return waiting.came;
}

}  // namespace bc::fw::gtk
