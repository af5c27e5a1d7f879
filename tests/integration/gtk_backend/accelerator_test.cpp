// The menus' accelerator notation read into GDK keys, for the application
// menu, the tray menu and the global shortcut.
#include "framework/gtk/accelerator.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

namespace bc::fw::gtk {
namespace {

// One expected reading. modifiers is an int so that OR-ed GDK masks can be compared with the
// parsed value cast the same way.
struct AcceleratorCase {
    const char* text;
    guint key;
    int modifiers;
};

// Both CmdOrCtrl spellings become Control and Alt becomes Mod1. A letter maps to its lowercase
// key, so "Q" is GDK_KEY_q, and names match in any case. In "Ctrl++" the final plus is the key,
// and function keys run up to F24.
TEST(AcceleratorTest, ReadsModifiersAndOneKey) {
    const AcceleratorCase cases[] = {
        {"CmdOrCtrl+Q", GDK_KEY_q, GDK_CONTROL_MASK},
        {"CommandOrControl+Shift+Space", GDK_KEY_space, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"Alt+Left", GDK_KEY_Left, GDK_MOD1_MASK},
        {"Alt+Right", GDK_KEY_Right, GDK_MOD1_MASK},
        {"CmdOrCtrl+=", GDK_KEY_equal, GDK_CONTROL_MASK},
        {"CmdOrCtrl+-", GDK_KEY_minus, GDK_CONTROL_MASK},
        {"CmdOrCtrl+0", GDK_KEY_0, GDK_CONTROL_MASK},
        {"CmdOrCtrl+4", GDK_KEY_4, GDK_CONTROL_MASK},
        {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"ctrl+shift+r", GDK_KEY_r, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"F5", GDK_KEY_F5, 0},
        {"Super+F24", GDK_KEY_F24, GDK_SUPER_MASK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_accelerator(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->key, c.key);
        EXPECT_EQ(static_cast<int>(parsed->modifiers), c.modifiers);
    }
}

// Refused: no key at all, modifiers only, an unknown modifier, two keys, a key name outside the
// accepted set, F0 and F25 outside F1–F24, a non-number after F, and a two-letter key.
TEST(AcceleratorTest, RefusesUnknownPartsAndTextsWithoutOneKey) {
    for (const char* text : {"", "CmdOrCtrl+", "Ctrl+Shift", "Hyper+Q", "CmdOrCtrl+Q+W",
                             "CmdOrCtrl+Pause", "F0", "F25", "Fx", "Ctrl+ab"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_accelerator(text));
    }
}

}  // namespace
}  // namespace bc::fw::gtk
