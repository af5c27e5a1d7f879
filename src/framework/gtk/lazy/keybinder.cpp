// keybinder, loaded when the global shortcut is first bound, after the first
// page (see support/lazy_library.h). Only the functions our code calls, each
// with the header's own declaration. Without the library
// keybinder_supported() is false and the caller takes its other way.
#include <keybinder.h>

#include "support/lazy_library.h"

namespace {

bc::LazyLibrary& keybinder_library =
    *new bc::LazyLibrary("libkeybinder-3.0.so.0", "for the global shortcut");

}  // namespace

extern "C" {

void keybinder_init(void) {
    BC_LAZY_REAL(keybinder_library, keybinder_init);
    if (real) real();
}

gboolean keybinder_supported(void) {
    BC_LAZY_REAL(keybinder_library, keybinder_supported);
    return real ? real() : FALSE;
}

gboolean keybinder_bind_full(const char* keystring, KeybinderHandler handler, void* user_data,
                             GDestroyNotify notify) {
    BC_LAZY_REAL(keybinder_library, keybinder_bind_full);
    return real ? real(keystring, handler, user_data, notify) : FALSE;
}

}  // extern "C"
