// Global shortcuts. On X11 through keybinder-3.0: a key grab on the root
// window, which fails when another client already holds the key. On Wayland,
// where no client may grab keys, through the desktop's shortcuts portal.
#include <keybinder.h>

#include "framework/gtk/accelerator.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/shortcut_portal.h"
#include "framework/gtk/wayland.h"

namespace bc::fw::gtk {

namespace {

// Heap object handed to keybinder as the binding's user data and freed through delete_binding,
// which is passed as its destroy notify. It keeps the accelerator as the caller wrote it, not the
// keybinder key text, so the handler sees the same string that was registered.
struct Binding {
    GtkApp* app;
    std::string accelerator;
    ShortcutHandler handler;
};

// The key string keybinder passes is ignored; the stored accelerator is reported instead.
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

void GtkApp::register_shortcut(const GlobalShortcut& shortcut, ShortcutHandler handler,
                               ShortcutProblemHandler on_problem) {
    // The inner lambda copies the shortcut and takes over both handlers, so what after_first_page
    // holds owns its data; the binding itself waits until the first page has been shown.
    call([&] {
        after_first_page([this, shortcut, handler = std::move(handler),
                          on_problem = std::move(on_problem)]() mutable {
            bind_shortcut(shortcut, std::move(handler), std::move(on_problem));
        });
    });
}

void GtkApp::bind_shortcut(const GlobalShortcut& shortcut, ShortcutHandler handler,
                           ShortcutProblemHandler on_problem) {
    // With no problem handler, every problem is dropped silently.
    auto report = [&](ShortcutProblem::Kind kind, std::string message) {
        if (on_problem) on_problem(*this, {kind, std::move(message)});
    };
    auto parsed = parse_accelerator(shortcut.accelerator);
    // An accelerator that does not parse is refused before either backend is touched.
    if (!parsed)
        return report(ShortcutProblem::Kind::NotOffered,
                      "The shortcut " + shortcut.accelerator + " is not one this desktop knows.");
    if (is_wayland(gdk_display_get_default())) {
        // A later call assigns a new portal binding over the one this member held.
        m_portal_shortcut = bind_portal_shortcut(*this, shortcut, trigger_text(*parsed),
                                                 std::move(handler), std::move(on_problem));
        return;
    }
    // Static, so keybinder_init runs at most once across every call to this method.
    static bool initialised = false;
    if (!initialised) {
        keybinder_init();
        initialised = true;
    }
    if (!keybinder_supported())
        return report(ShortcutProblem::Kind::NotOffered,
                      "This display does not allow global shortcuts.");
    const std::string keys = gtk_accelerator_text(*parsed);
    // The binding is made with the parsed GTK accelerator text, while the Binding still carries
    // the original accelerator for the handler.
    if (!keybinder_bind_full(keys.c_str(), on_key,
                             new Binding{this, shortcut.accelerator, std::move(handler)},
                             delete_binding))
        return report(ShortcutProblem::Kind::Taken,
                      "The key " + keys + " could not be grabbed; another program holds it.");
}

}  // namespace bc::fw::gtk
