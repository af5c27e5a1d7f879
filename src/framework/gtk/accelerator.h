#pragma once
// Accelerators in the menus' notation ("CmdOrCtrl+Q", "Alt+Left",
// "CommandOrControl+Shift+Space", "CmdOrCtrl+=") turned into GDK keys.
#include <gdk/gdk.h>

#include <optional>
#include <string>

namespace bc::fw::gtk {

struct Accelerator {
    guint key = 0;  // a GDK key value, lower case for letters
    GdkModifierType modifiers = static_cast<GdkModifierType>(0);
};

// None when a part is not a known modifier or key, or there is no key.
std::optional<Accelerator> parse_accelerator(const std::string& text);

// The GTK accelerator text ("<Control><Shift>space") that keybinder reads.
std::string gtk_accelerator_text(const Accelerator& accelerator);

// The trigger text of the desktop's shortcut settings ("CTRL+SHIFT+space"):
// modifiers in capitals, then the key's name.
std::string trigger_text(const Accelerator& accelerator);

}  // namespace bc::fw::gtk
