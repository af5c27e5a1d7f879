#pragma once
// Global shortcuts through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts). On Wayland no program may grab
// keys itself: the desktop binds the key for us, after asking its user if it
// wants to, and reports each press and release.
//
// Threads: the event-loop thread.
#include <memory>
#include <string>

#include "framework/app.h"

namespace bc::fw::gtk {

class PortalShortcut;

// Starts binding the shortcut through the portal on the session bus; the
// desktop answers later. Presses and releases reach `handler`; a desktop
// without the portal, or one whose user refused the binding, reaches
// `on_problem` (NotOffered). The binding lasts as long as the object.
std::shared_ptr<PortalShortcut> bind_portal_shortcut(App& app, const GlobalShortcut& shortcut,
                                                     const std::string& trigger,
                                                     ShortcutHandler handler,
                                                     ShortcutProblemHandler on_problem);

}  // namespace bc::fw::gtk
