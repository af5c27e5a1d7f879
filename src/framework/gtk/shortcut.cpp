// Global shortcuts through keybinder-3.0: an X11 key grab on the root
// window, which fails when another client already holds the key.
#include <keybinder.h>

#include "framework/gtk/accelerator.h"
#include "framework/gtk/gtk_app.h"

namespace bc::fw::gtk {

namespace {

struct Binding {
    GtkApp* app;
    std::string accelerator;
    ShortcutHandler handler;
};

void on_key(const char*, void* data) {
    auto* binding = static_cast<Binding*>(data);
    // keybinder reports the press only.
    if (binding->handler)
        binding->handler(*binding->app, binding->accelerator, ShortcutState::Pressed);
}

void delete_binding(void* data) {
    delete static_cast<Binding*>(data);
}

}  // namespace

Result<> GtkApp::register_shortcut(const std::string& accelerator, ShortcutHandler handler) {
    return call([&]() -> Result<> {
        auto parsed = parse_accelerator(accelerator);
        if (!parsed) return fail("The shortcut " + accelerator + " is not one this desktop knows.");
        static bool initialised = false;
        if (!initialised) {
            keybinder_init();
            initialised = true;
        }
        if (!keybinder_supported()) return fail("This display does not allow global shortcuts.");
        const std::string keys = gtk_accelerator_text(*parsed);
        if (!keybinder_bind_full(keys.c_str(), on_key,
                                 new Binding{this, accelerator, std::move(handler)},
                                 delete_binding))
            return fail("The key " + keys + " could not be grabbed; another program holds it.");
        return {};
    });
}

}  // namespace bc::fw::gtk
