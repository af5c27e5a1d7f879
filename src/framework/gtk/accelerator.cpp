/*
 * Turns menu-style accelerator text into a GDK key value and modifier mask, and writes an
 * Accelerator back out in two notations. parse_accelerator splits the text on "+", sends every
 * part but the last to modifier_of and the last to key_of. Both compare in lower case, so "CTRL+q"
 * and "Ctrl+Q" give the same result. gtk_accelerator_text and trigger_text only read an
 * Accelerator that has already been parsed.
 */
#include "framework/gtk/accelerator.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace bc::fw::gtk {

namespace {

std::string lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<GdkModifierType> modifier_of(const std::string& name) {
    const std::string n = lower(name);
    if (n == "cmdorctrl" || n == "commandorcontrol" || n == "ctrl" || n == "control")
        return GDK_CONTROL_MASK;
    if (n == "alt" || n == "option") return GDK_MOD1_MASK;
    if (n == "shift") return GDK_SHIFT_MASK;
    if (n == "super" || n == "meta") return GDK_SUPER_MASK;
    return std::nullopt;
}

std::optional<guint> key_of(const std::string& name) {
    static const std::pair<const char*, guint> kNamed[] = {
        {"=", GDK_KEY_equal},     {"equal", GDK_KEY_equal},         {"-", GDK_KEY_minus},
        {"minus", GDK_KEY_minus}, {"plus", GDK_KEY_plus},           {"space", GDK_KEY_space},
        {"left", GDK_KEY_Left},   {"right", GDK_KEY_Right},         {"up", GDK_KEY_Up},
        {"down", GDK_KEY_Down},   {"enter", GDK_KEY_Return},        {"escape", GDK_KEY_Escape},
        {"tab", GDK_KEY_Tab},     {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},
    };
    const std::string n = lower(name);
    for (const auto& [text, key] : kNamed)
        if (n == text) return key;
    // A single letter or digit becomes its own key value; it is already lower case here, so "Q"
    // gives the key for 'q'.
    if (n.size() == 1 && std::isalnum(static_cast<unsigned char>(n[0])))
        return gdk_unicode_to_keyval(static_cast<guint32>(n[0]));
    // "f" followed only by digits is a function key, so "f12" gives GDK_KEY_F1 + 11; numbers
    // outside 1 to 24 are no key, and a lone "f" was taken above.
    if (n.size() >= 2 && n[0] == 'f') {
        const std::string digits = n.substr(1);
        if (std::all_of(digits.begin(), digits.end(),
                        [](unsigned char c) { return std::isdigit(c); })) {
            const int number = std::stoi(digits);
            if (number >= 1 && number <= 24) return GDK_KEY_F1 + static_cast<guint>(number - 1);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(const std::string& text) {
    Accelerator accelerator;
    size_t start = 0;
    bool have_key = false;
    // The <= lets an empty last part after a trailing "+" (as in "Ctrl+") be read and then
    // rejected by key_of.
    while (start <= text.size()) {
        size_t plus = text.find('+', start);
        // A "+" right at the end is the key itself ("Ctrl++").
        if (plus == start && plus + 1 == text.size()) plus = std::string::npos;
        const std::string part =
            text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        const bool last = plus == std::string::npos;
        if (!last) {
            auto modifier = modifier_of(part);
            if (!modifier) return std::nullopt;
            // A repeated modifier sets the same bit again and changes nothing.
            accelerator.modifiers = static_cast<GdkModifierType>(accelerator.modifiers | *modifier);
            start = plus + 1;
            continue;
        }
        auto key = key_of(part == "+" ? "plus" : part);
        if (!key) return std::nullopt;
        accelerator.key = *key;
        have_key = true;
        break;
    }
    if (!have_key) return std::nullopt;
    return accelerator;
}

std::string gtk_accelerator_text(const Accelerator& accelerator) {
    gchar* name = gtk_accelerator_name(accelerator.key, accelerator.modifiers);
    // gtk_accelerator_name may give null; the text is copied before g_free releases it.
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

std::string trigger_text(const Accelerator& accelerator) {
    std::string text;
    static const std::pair<GdkModifierType, const char*> kModifiers[] = {{GDK_CONTROL_MASK, "CTRL"},
                                                                         {GDK_MOD1_MASK, "ALT"},
                                                                         {GDK_SHIFT_MASK, "SHIFT"},
                                                                         {GDK_SUPER_MASK, "LOGO"}};
    // Modifiers are written in this fixed order whatever order the text had, so Shift+Ctrl+space
    // becomes CTRL+SHIFT+space.
    for (const auto& [mask, name] : kModifiers)
        if (accelerator.modifiers & mask) text += std::string(name) + "+";
    // A key value GDK has no name for leaves only the modifiers.
    const char* key = gdk_keyval_name(accelerator.key);
    return text + (key ? key : "");
}

}  // namespace bc::fw::gtk
