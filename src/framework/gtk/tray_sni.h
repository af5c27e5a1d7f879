#pragma once
// The tray icon as a StatusNotifierItem on the session bus, its menu exported
// through libdbusmenu-glib. The item registers with the
// StatusNotifierWatcher whenever one appears, so a tray host that starts
// later still finds it; with no host (or no bus) the icon simply shows
// nowhere.
#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

#include <memory>
#include <string>

#include "framework/app.h"

namespace bc::fw::gtk {

class SniTray final : public Tray, public std::enable_shared_from_this<SniTray> {
  public:
    SniTray(App& app, TrayOptions options, std::string title);
    ~SniTray() override;
    // Exports the item and its menu; on the loop thread.
    Result<> start();

    const std::string& id() const override { return m_options.id; }
    Result<> set_tooltip(const std::string& text) override;
    Result<> set_menu(Menu menu) override;

    // Used by the D-Bus callbacks.
    GVariant* property(const char* name) const;
    void activated(const char* method, GVariant* parameters);
    void chosen(const std::string& id);
    void register_with_watcher();

  private:
    void emit(const char* signal);
    GVariant* pixmaps() const;
    DbusmenuMenuitem* build_root(const Menu& menu);
    // Same entries (kind, id) in the same places, at every level.
    static bool same_shape(const Menu& a, const Menu& b);
    // Carries the changed properties of `menu` onto the items built for `old`.
    static void update_items(DbusmenuMenuitem* parent, const Menu& old, const Menu& menu);

    App& m_app;
    TrayOptions m_options;
    std::string m_title;
    std::string m_tooltip;
    std::string m_bus_name;
    GDBusConnection* m_bus = nullptr;
    guint m_object = 0;
    guint m_owner = 0;
    guint m_watch = 0;
    DbusmenuServer* m_menu_server = nullptr;
    mutable GVariant* m_pixmaps = nullptr;  // the icon at several sizes, made on first use
};

}  // namespace bc::fw::gtk
