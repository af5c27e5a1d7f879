/*
 * Sends one launcher-entry Update signal on the session bus, carrying a count and whether it is
 * shown.
 */
#include "framework/gtk/badge.h"

#include <gio/gio.h>

namespace bc::fw::gtk {

void publish_badge(const std::string& identifier, std::optional<int64_t> count) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    const std::string app_uri = "application://" + identifier;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // With no count the badge is hidden and its count sent as 0, so publish_badge(id,
    // std::nullopt) clears it.
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible",
                          g_variant_new_boolean(count.has_value()));
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/brindlecove",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
    // The flush sends the signal now rather than whenever the shared connection next writes.
    g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace bc::fw::gtk
