/*
 * This file puts a test-only control socket inside the running program. with_probe wraps the
 * builder's setup: after a successful setup it applies a page-load limit from the environment and,
 * when the probe variable names a path, listens on a Unix socket there. Each connection carries
 * one JSON request line, and handle dispatches on its "op" to read state or window geometry, drive
 * quitting, closing and restarting, override served pages, or run a script in a window's web view.
 * Every request gets a single-line {ok, value|error} reply, except eval, which replies later from
 * on_eval_done. adjust_context rewrites the context from the environment and from a version file
 * beside the executable.
 */
#include "e2e_probe.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <jsc/jsc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "framework/gtk/gtk_app.h"
#include "framework/gtk/wayland.h"
#include "setup/install.h"
#include "shell/commands.h"
#include "shell/state.h"
#include "support/semver.h"
#include "tray/tray_state.h"
#include "update/update_check.h"

namespace bc::e2e {

namespace {

using fw::Json;

// The global record is filled in by start_probe. app stays null when the probe variable is unset,
// and then no request can arrive, because no socket exists.
struct Probe {
    fw::App* app = nullptr;
    GSocketService* service = nullptr;
};

Probe g_probe;

void reply(GOutputStream* out, const Json& answer) {
    // The newline ends the reply, matching the one-line requests. Write errors are not reported.
    const std::string text = answer.dump() + "\n";
    g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
}

std::shared_ptr<fw::gtk::GtkWebWindow> gtk_window(const std::string& label) {
    // dynamic_pointer_cast gives null both for a missing label and for a window that is not a GTK
    // one.
    return std::dynamic_pointer_cast<fw::gtk::GtkWebWindow>(g_probe.app->window(label));
}

Json state_json() {
    // Before the shell's state exists, the answer is null.
    auto state = g_probe.app->try_state<shell::State>();
    if (!state) return nullptr;
    // The tray's record first: its lock and State's are never held together.
    Json j = Json::object();
    if (auto tray = g_probe.app->try_state<tray::TrayState>()) {
        std::lock_guard lock(tray->mutex);
        j["zoom"] = tray->zoom;
        j["alerts_off"] = tray->alerts_off;
        j["shortcut_problem"] =
            tray->shortcut_problem ? Json(*tray->shortcut_problem) : Json(nullptr);
    }
    std::lock_guard lock(state->mutex);
    j["needs"] = state->needs;
    j["sessions"] = state->sessions;
    j["page_ready"] = state->page_ready;
    j["quitting"] = state->quitting;
    j["restarts"] = state->restarts.size();
    j["has_child"] = state->child.has_value();
    j["pending_path"] = state->pending_path ? Json(*state->pending_path) : Json(nullptr);
    // The tray's export and the shortcut's grab wait for the first page.
    auto* gtk_app = dynamic_cast<fw::gtk::GtkApp*>(g_probe.app);
    // The answer is true only once the GTK application has finished its first-page steps.
    j["after_first_page"] = gtk_app && gtk_app->after_first_page_done();
    j["port"] = state->port ? Json(*state->port) : Json(nullptr);
    j["child_pid"] = state->child ? Json(state->child->pid()) : Json(nullptr);
    // A program started by an update's watcher is not the harness's child: the test ends it.
    j["pid"] = ::getpid();
    j["version"] = semver::to_string(g_probe.app->context().identity.version);
    return j;
}

Json window_json(const std::string& label) {
    auto window = gtk_window(label);
    // A label with no window, or with a window whose GTK window is gone, gives only {"exists":
    // false}.
    if (!window || !window->gtk_window()) return Json{{"exists", false}};
    GtkWindow* w = window->gtk_window();
    const char* uri = webkit_web_view_get_uri(window->web_view());
    gint width = 0, height = 0;
    // This is the size GTK asked for; the allocations below show what was actually given.
    gtk_window_get_size(w, &width, &height);
    Json j{{"exists", true},
           {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))},
           {"focused", static_cast<bool>(gtk_window_has_toplevel_focus(w))},
           {"minimized", window->is_minimized().value_or(false)},
           {"url", uri ? uri : ""},
           {"title", gtk_window_get_title(w) ? gtk_window_get_title(w) : ""},
           {"zoom", webkit_web_view_get_zoom_level(window->web_view())},
           {"width", width},
           {"height", height},
           {"wayland", fw::gtk::is_wayland(gtk_widget_get_display(GTK_WIDGET(w)))}};
    // What the window and its view really got, beside the size GTK asked for.
    GtkWidget* view = GTK_WIDGET(window->web_view());
    j["view_width"] = gtk_widget_get_allocated_width(view);
    j["view_height"] = gtk_widget_get_allocated_height(view);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
        gint x = 0, y = 0;
        // The root origin is the top-left of the window manager's frame, not of the client area.
        gdk_window_get_root_origin(gdk, &x, &y);
        j["x"] = x;
        j["y"] = y;
        j["window_width"] = gdk_window_get_width(gdk);
        // Tests subtract view_height from window_height to find the menu bar's height.
        j["window_height"] = gdk_window_get_height(gdk);
    }
    auto badge = window->badge();
    j["badge"] = badge ? Json(*badge) : Json(nullptr);
    return j;
}

struct EvalCall {
    GOutputStream* out;
    GSocketConnection* connection;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<EvalCall*>(data);
    GError* error = nullptr;
    // On failure this gives null and sets error, which is reported below.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    Json answer;
    if (!value) {
        // If no message is available, the reply says "failed".
        answer = Json{{"ok", false}, {"error", error ? error->message : "failed"}};
        g_clear_error(&error);
    } else {
        Json parsed = nullptr;
        // undefined becomes null. Other values go through JSON text, and a result that does not
        // parse as JSON also becomes null.
        if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) {
                parsed = Json::parse(text, nullptr, false);
                if (parsed.is_discarded()) parsed = nullptr;
                g_free(text);
            }
        }
        answer = Json{{"ok", true}, {"value", parsed}};
        g_object_unref(value);
    }
    reply(call->out, answer);
    // This releases the reference handle took so the connection would outlive on_incoming.
    g_object_unref(call->connection);
    delete call;
}

// Handles one request; gives false when the answer comes later (eval).
bool handle(const Json& request, GOutputStream* out, GSocketConnection* connection) {
    const std::string op = request.value("op", "");
    // Requests without a "window" field address the main window.
    const std::string label = request.value("window", "main");
    if (op == "state") {
        reply(out, Json{{"ok", true}, {"value", state_json()}});
    } else if (op == "window") {
        reply(out, Json{{"ok", true}, {"value", window_json(label)}});
    } else if (op == "close") {
        // gtk_window_close acts like the user's close, so the window's own close handling runs.
        if (auto w = gtk_window(label); w && w->gtk_window()) gtk_window_close(w->gtk_window());
        reply(out, Json{{"ok", true}, {"value", nullptr}});
    } else if (op == "quit") {
        // What the tray's and the menu's quit items do.
        reply(out, Json{{"ok", true}, {"value", nullptr}});
        // The flush pushes the reply out before request_quit starts winding the program down.
        g_output_stream_flush(out, nullptr, nullptr);
        shell::request_quit(*g_probe.app);
    } else if (op == "override_page") {
        auto app = dynamic_cast<fw::gtk::GtkApp*>(g_probe.app);
        if (app) {
            const std::string path = request.value("path", "");
            const std::string body = request.value("body", "");
            app->set_page_override(
                [path, body](const std::string& served) -> std::optional<std::string> {
                    if (served == path) return body;
                    return std::nullopt;
                });
        }
        // The reply carries ok: false when the app is not a GtkApp and nothing was set.
        reply(out, Json{{"ok", app != nullptr}, {"value", nullptr}});
    } else if (op == "restart") {
        // What an update does once its new folder is in place.
        reply(out, Json{{"ok", true}, {"value", nullptr}});
        g_output_stream_flush(out, nullptr, nullptr);
        // The reply is flushed before restart, so the client gets its answer first.
        g_probe.app->restart();
    } else if (op == "start_check") {
        // What the tray's "Check for updates" does.
        update::start_check(*g_probe.app, true);
        reply(out, Json{{"ok", true}, {"value", nullptr}});
    } else if (op == "windows") {
        Json labels = Json::array();
        // Only these three labels are looked for.
        for (const char* label : {"main", "quit", "update"})
            if (g_probe.app->window(label)) labels.push_back(label);
        reply(out, Json{{"ok", true}, {"value", labels}});
    } else if (op == "eval") {
        auto w = gtk_window(label);
        if (!w || !w->web_view()) {
            reply(out, Json{{"ok", false}, {"error", "no such window"}});
            return true;
        }
        const std::string body = request.value("js", "");
        // GSocketService drops its reference once the incoming handler returns. This extra
        // reference keeps the connection and its output stream open until on_eval_done replies.
        g_object_ref(connection);
        webkit_web_view_call_async_javascript_function(
            w->web_view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
            nullptr, nullptr, on_eval_done, new EvalCall{out, connection});
        return false;
    } else {
        reply(out, Json{{"ok", false}, {"error", "unknown op"}});
    }
    return true;
}

// The request is read one byte at a time until a newline or end of stream. A closed stream with no
// newline still parses whatever arrived.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    // One request per connection, one line.
    std::string line;
    char c;
    while (g_input_stream_read(in, &c, 1, nullptr, nullptr) == 1 && c != '\n') line.push_back(c);
    auto request = Json::parse(line, nullptr, false);
    if (request.is_discarded()) {
        reply(out, Json{{"ok", false}, {"error", "bad request"}});
        return TRUE;
    }
    handle(request, out, connection);
    // Returning TRUE marks the connection as handled.
    return TRUE;
}

void start_probe(fw::App& app) {
    const char* path = g_getenv("BRINDLECOVE_E2E_PROBE");
    // When the variable is unset or empty, no socket is made and g_probe stays empty.
    if (!path || !*path) return;
    g_probe.app = &app;
    // A program started again on the same home (after an update that did not start) finds the
    // socket file of the one before it.
    ::unlink(path);
    g_probe.service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path);
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(g_probe.service), address,
                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                       nullptr, &error)) {
        // A failed listen is only printed; the service is still started, with no address.
        std::fprintf(stderr, "e2e probe: %s\n", error->message);
        g_clear_error(&error);
    }
    g_object_unref(address);
    g_signal_connect(g_probe.service, "incoming", G_CALLBACK(on_incoming), nullptr);
    g_socket_service_start(g_probe.service);
}

}  // namespace

void adjust_context(ctx::AppContext& context) {
    const char* key = g_getenv("BRINDLECOVE_E2E_RELEASE_KEY");
    // A non-empty release key replaces the updater plugin's public key.
    if (key && *key) context.config.plugin_settings["updater"]["pubkey"] = key;
    // Stand-ins for the system's pkexec and package manager.
    const char* folders = g_getenv("BRINDLECOVE_E2E_PROGRAM_FOLDERS");
    if (folders && *folders) setup::set_program_folders(folders);
    // A release made of this program for the update tests names its own version in a file
    // beside it.
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    if (!self) return;
    gchar* folder = g_path_get_dirname(self);
    gchar* file = g_build_filename(folder, "e2e-version", nullptr);
    gchar* text = nullptr;
    if (g_file_get_contents(file, &text, nullptr, nullptr)) {
        // g_strstrip trims the text in place, so a trailing newline in the file is dropped.
        const std::string version = g_strstrip(text);
        // Only a version that parses as semver is applied, and then it is set both as the config
        // text and as the parsed identity.
        if (auto parsed = semver::parse(version)) {
            context.config.version = version;
            context.identity.version = *parsed;
        }
        g_free(text);
    }
    g_free(file);
    g_free(folder);
    g_free(self);
}

// A test's own limit for the service page's way in
// (BRINDLECOVE_E2E_PAGE_LOAD_LIMIT_MS), so a page that never comes up is given
// up on in seconds instead of the built-in thirty.
void adjust_state(fw::App& app) {
    const char* limit = g_getenv("BRINDLECOVE_E2E_PAGE_LOAD_LIMIT_MS");
    auto state = app.try_state<shell::State>();
    if (!limit || !*limit || !state) return;
    std::lock_guard lock(state->mutex);
    // strtoll reads leading digits, so text that is not a number gives a limit of 0 ms.
    state->recovery.load_limit = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
}

fw::Builder with_probe(fw::Builder builder) {
    auto setup = builder.setup;
    // The earlier setup runs first, and a missing one counts as a default Result<>. The limit and
    // the probe are added only when that result succeeds.
    builder.setup = [setup](fw::App& app) -> Result<> {
        auto result = setup ? setup(app) : Result<>{};
        if (result) {
            adjust_state(app);
            start_probe(app);
        }
        return result;
    };
    return builder;
}

}  // namespace bc::e2e
