// libdbusmenu-glib, loaded when the tray icon is first exported, after the
// first page (see support/lazy_library.h). Only the functions our code
// calls, each with the header's own declaration. Without the library
// dbusmenu_server_new() gives nullptr and the icon goes out without a menu.
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "support/lazy_library.h"

namespace {

// Allocated with new and never deleted, so the handle outlives every static destructor that might
// still call one of these wrappers.
bc::LazyLibrary& dbusmenu_library =
    *new bc::LazyLibrary("libdbusmenu-glib.so.4", "for the tray icon's menu");

}  // namespace

extern "C" {

// Each wrapper keeps the header's exact signature, so calls in the program link to it.
// BC_LAZY_REAL introduces `real`, the library's own function, which these wrappers treat as null
// when it cannot be had.
DbusmenuServer* dbusmenu_server_new(const gchar* object) {
    BC_LAZY_REAL(dbusmenu_library, dbusmenu_server_new);
    return real ? real(object) : nullptr;
}

// Functions without a result simply do nothing when the library is absent.
void dbusmenu_server_set_root(DbusmenuServer* self, DbusmenuMenuitem* root) {
    BC_LAZY_REAL(dbusmenu_library, dbusmenu_server_set_root);
    if (real) real(self, root);
}

DbusmenuMenuitem* dbusmenu_menuitem_new(void) {
    BC_LAZY_REAL(dbusmenu_library, dbusmenu_menuitem_new);
    // A null item passed on to the other wrappers meets the same missing library, so the whole
    // menu build turns into no-ops.
    return real ? real() : nullptr;
}

gboolean dbusmenu_menuitem_child_append(DbusmenuMenuitem* mi, DbusmenuMenuitem* child) {
    BC_LAZY_REAL(dbusmenu_library, dbusmenu_menuitem_child_append);
    // FALSE here and in the property setters below matches the library's own failure result, so
    // callers need no separate path for a missing library.
    return real ? real(mi, child) : FALSE;
}

GList* dbusmenu_menuitem_get_children(DbusmenuMenuitem* mi) {
    BC_LAZY_REAL(dbusmenu_library, dbusmenu_menuitem_get_children);
    // nullptr is an empty GList, so a caller walking the children sees none.
    return real ? real(mi) : nullptr;
}

gboolean dbusmenu_menuitem_property_set(DbusmenuMenuitem* mi, const gchar* property,
                                        const gchar* value) {
    BC_LAZY_REAL(dbusmenu_library, dbusmenu_menuitem_property_set);
    return real ? real(mi, property, value) : FALSE;
}

gboolean dbusmenu_menuitem_property_set_bool(DbusmenuMenuitem* mi, const gchar* property,
                                             const gboolean value) {
    BC_LAZY_REAL(dbusmenu_library, dbusmenu_menuitem_property_set_bool);
    return real ? real(mi, property, value) : FALSE;
}

gboolean dbusmenu_menuitem_property_set_int(DbusmenuMenuitem* mi, const gchar* property,
                                            const gint value) {
    BC_LAZY_REAL(dbusmenu_library, dbusmenu_menuitem_property_set_int);
    return real ? real(mi, property, value) : FALSE;
}

gboolean dbusmenu_menuitem_property_set_variant(DbusmenuMenuitem* mi, const gchar* property,
                                                GVariant* value) {
    BC_LAZY_REAL(dbusmenu_library, dbusmenu_menuitem_property_set_variant);
    return real ? real(mi, property, value) : FALSE;
}

// Removing a property likewise does nothing without the library.
void dbusmenu_menuitem_property_remove(DbusmenuMenuitem* mi, const gchar* property) {
    BC_LAZY_REAL(dbusmenu_library, dbusmenu_menuitem_property_remove);
    if (real) real(mi, property);
}

}  // extern "C"
