// The floor of this stack for the shell's benchmarks: a GTK window with a
// WebKit web view and nothing else, showing the splash page. The page's files
// come from the source tree through an "app" URI scheme on the same address
// as the application's (app://pages.invalid/index.html), so the engine sees
// the same bytes, types and origin.
//
//   minimal_webview PAGES_DIR [--run-js BODY]
//
// With --run-js, BODY runs as an async function in the page once it has
// loaded; its value is printed as one JSON line on standard output and the
// program ends (exit code 1 when the function threw).
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Served {
    const char* path;
    const char* type;
};

// Only the splash page's own files are served; any other path is refused,
// so nothing outside the pages folder can be read through the scheme.
constexpr Served kFiles[] = {
    {"/index.html", "text/html; charset=utf-8"},
    {"/app.js", "text/javascript; charset=utf-8"},
    {"/app.css", "text/css; charset=utf-8"},
    {"/icons.svg", "image/svg+xml"},
    {"/fonts/inter-latin-wght-normal.woff2", "font/woff2"},
    {"/fonts/jetbrains-mono-latin-400-normal.woff2", "font/woff2"},
    {"/fonts/jetbrains-mono-latin-500-normal.woff2", "font/woff2"},
};

struct Program {
    std::string pages;
    std::string run_js;
    int exit_code = 0;
    bool ran = false;
};

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* program = static_cast<Program*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    for (const Served& file : kFiles) {
        if (!path || std::strcmp(path, file.path) != 0) continue;
        gchar* body = nullptr;
        gsize size = 0;
        if (!g_file_get_contents((program->pages + file.path).c_str(), &body, &size, nullptr))
            break;
        GInputStream* stream =
            g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), file.type);
        g_object_unref(stream);
        return;
    }
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                        "Not one of the splash page's files.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_run_js_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* program = static_cast<Program*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
        std::fprintf(stderr, "minimal_webview: the script failed: %s\n",
                     error ? error->message : "no reason given");
        g_clear_error(&error);
        program->exit_code = 1;
    } else {
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::printf("%s\n", json ? json : "null");
        std::fflush(stdout);
        g_free(json);
        g_object_unref(value);
    }
    gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* program = static_cast<Program*>(data);
    if (event != WEBKIT_LOAD_FINISHED || program->run_js.empty() || program->ran) return;
    program->ran = true;
    webkit_web_view_call_async_javascript_function(
        view, program->run_js.c_str(), static_cast<gssize>(program->run_js.size()), nullptr,
        nullptr, nullptr, nullptr, on_run_js_done, program);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--run-js") == 0)) {
        std::fprintf(stderr, "usage: %s PAGES_DIR [--run-js BODY]\n", argv[0]);
        return 2;
    }
    Program program;
    program.pages = argv[1];
    if (argc == 4) program.run_js = argv[3];

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "app", on_app_scheme, &program, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "app");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Brindlecove");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &program);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://pages.invalid/index.html");
    gtk_widget_show_all(window);

    gtk_main();
    return program.exit_code;
}
