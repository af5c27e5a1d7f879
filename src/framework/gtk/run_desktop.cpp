// The program's entry into the desktop backend: the single instance, GTK
// start, the context with its icon decoded at the theme's size, the loop.
#include <cstdio>
#include <future>
#include <thread>

#include "framework/app_lifetime.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/run.h"

namespace bc::fw {

namespace {

// The window icon at `size` pixels square, as RGBA rows without padding.
Result<ctx::Image> decode_icon(std::string_view png, int size) {
    GInputStream* in =
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(in, size, size, TRUE, nullptr, &error);
    g_object_unref(in);
    if (!pixbuf) {
        std::string message = error ? error->message : "unknown image";
        g_clear_error(&error);
        return fail(message);
    }
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf)
                          ? g_object_ref(pixbuf)
                          : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    ctx::Image image;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.reserve(static_cast<size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y)
        image.rgba.insert(image.rgba.end(), pixels + y * stride,
                          pixels + y * stride + image.width * 4);
    g_object_unref(rgba);
    g_object_unref(pixbuf);
    return image;
}

}  // namespace

int run_desktop(Builder builder, ContextFactory build_context, int argc, char** argv) {
    std::unique_ptr<InstanceServer> instance;
    if (builder.on_second_instance) {
        if (auto handed_over = claim_or_hand_over({argv, argv + argc}, instance))
            return *handed_over;
    }
    std::filesystem::path launcher = take_from_environment(kLauncherVariable).value_or("");
    if (!launcher.is_absolute()) launcher.clear();
    // The context is built while GTK starts; only its icon waits for the
    // theme's large-icon size, which GTK knows once it has started.
    std::promise<int> large_size;
    auto decode = [theme = large_size.get_future().share()](std::string_view png,
                                                            int fallback) -> Result<ctx::Image> {
        const int size = theme.get();
        return decode_icon(png, size > 0 ? size : fallback);
    };
    std::shared_ptr<const ctx::AppContext> context;
    std::thread context_builder([&] { context = build_context(0, decode); });
    const bool started = gtk_init_check(&argc, &argv);
    int large = 0;
    gint w = 0, h = 0;
    if (started && gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &w, &h)) large = std::max(w, h);
    large_size.set_value(large);
    context_builder.join();
    if (!started) {
        const char* display = gdk_get_display_arg_name();
        if (!display && !display_named()) {
            // Started from a text console or a remote shell: say how to get a window.
            const std::string program = launcher.empty() ? argv[0] : launcher.string();
            std::fprintf(stderr,
                         "the desktop app: cannot open display: no graphical session was found "
                         "(DISPLAY and WAYLAND_DISPLAY are unset). Start the program from a "
                         "desktop session, or give it a virtual display: xvfb-run %s\n",
                         program.c_str());
            return 1;
        }
        if (!display) display = g_getenv("DISPLAY");
        std::fprintf(stderr, "the desktop app: cannot open display: %s\n", display ? display : "");
        return 1;
    }
    std::vector<std::string> args(argv, argv + argc);
    // Threads of the subsystems hold the application until the process ends.
    auto& app = keep_for_process(
        std::make_unique<gtk::GtkApp>(std::move(builder), std::move(context), std::move(args)));
    app.adopt_instance(std::move(instance));
    app.restart_through(std::move(launcher));
    return app.run();
}

}  // namespace bc::fw
