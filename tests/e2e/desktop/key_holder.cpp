/*
 * Holds Ctrl+Shift+Space on its own X connection's root window until destroyed, and a temporary
 * error handler records whether the grab was refused.
 */
#include "key_holder.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <stdexcept>

namespace bc::e2e {

namespace {
bool g_refused = false;
int on_error(Display*, XErrorEvent* event) {
    // Only BadAccess counts as a refusal; other X errors are ignored here.
    if (event->error_code == BadAccess) g_refused = true;
    return 0;
}
}  // namespace

KeyHolder::KeyHolder(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) throw std::runtime_error("cannot open display " + display);
    auto previous = XSetErrorHandler(on_error);
    g_refused = false;
    XGrabKey(x, XKeysymToKeycode(x, XK_space), ControlMask | ShiftMask, DefaultRootWindow(x), True,
             GrabModeAsync, GrabModeAsync);
    // XSync makes the server report the grab's error now, while on_error is still installed, so
    // g_refused is set before it is read.
    XSync(x, False);
    XSetErrorHandler(previous);
    if (g_refused) {
        XCloseDisplay(x);
        throw std::runtime_error("Ctrl+Shift+Space is already held");
    }
    m_display = x;
}

KeyHolder::~KeyHolder() {
    if (m_display) XCloseDisplay(static_cast<Display*>(m_display));
}

}  // namespace bc::e2e
