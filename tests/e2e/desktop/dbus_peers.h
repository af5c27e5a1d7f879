#pragma once
// Counterparts of the program on the test's private D-Bus session, each with
// its own connection and its own thread running a GLib loop:
//
// - TrayHost: a StatusNotifierWatcher that takes the item's registration,
//   reads its tooltip, activates it, reads its dbusmenu layout and clicks
//   entries;
// - NotificationServer: org.freedesktop.Notifications (reads body markup);
//   keeps every Notify and sends the "default" action of one;
// - LauncherListener: records the launcher-entry Update signals (the badge);
// - ShortcutsPortal: org.freedesktop.portal.GlobalShortcuts; opens sessions,
//   allows or refuses a binding, and presses and releases the bound shortcut.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bc::e2e {

// A connection to the bus at `address` served by a loop on its own thread.
class BusPeer {
  public:
    explicit BusPeer(const std::string& address);
    virtual ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

  protected:
    // Runs fn on the peer's loop thread and waits for it.
    void on_loop(const std::function<void()>& fn);
    GDBusConnection* bus() const { return m_bus; }
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

struct MenuNode {
    int32_t id = 0;
    std::string label;
    std::string type;  // "separator" or ""
    std::optional<int32_t> toggle_state;
    std::vector<MenuNode> children;
    // The first node below (or at) this one with the label; nullptr if none.
    const MenuNode* find(const std::string& label) const;
};

class TrayHost : public BusPeer {
  public:
    explicit TrayHost(const std::string& address);
    ~TrayHost() override;
    // Waits for an item's registration; gives its bus name.
    std::optional<std::string> wait_for_item(std::chrono::milliseconds limit);
    std::string tooltip();
    std::string icon_name();
    std::vector<int> pixmap_widths();
    void activate();
    MenuNode layout();
    void click(int32_t id);

  private:
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer self);
    GVariant* call(const char* path, const char* interface, const char* method,
                   GVariant* parameters);
    guint m_object = 0;
    guint m_name = 0;
    std::string m_item;
};

struct Notice {
    uint32_t id = 0;
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::string app_icon;
    std::string desktop_entry;  // the hint
    int image_width = 0;        // of the "image-data" hint; 0: none
};

class NotificationServer : public BusPeer {
  public:
    explicit NotificationServer(const std::string& address);
    ~NotificationServer() override;
    std::vector<Notice> wait_for(size_t count, std::chrono::milliseconds limit);
    // The user clicks the notification: its "default" action, after the
    // activation token for the window it brings up when one is given.
    void click(uint32_t id, const std::string& activation_token = {});

  private:
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self);
    guint m_object = 0;
    guint m_name = 0;
    std::vector<Notice> m_notices;
};

struct BadgeUpdate {
    std::string app_uri;
    int64_t count = 0;
    bool visible = false;
};

class LauncherListener : public BusPeer {
  public:
    explicit LauncherListener(const std::string& address);
    ~LauncherListener() override;
    std::vector<BadgeUpdate> updates();
    std::optional<BadgeUpdate> wait_for_last(const std::function<bool(const BadgeUpdate&)>& match,
                                             std::chrono::milliseconds limit);

  private:
    guint m_subscription = 0;
    std::vector<BadgeUpdate> m_updates;
};

struct ShortcutRequest {
    std::string id;
    std::string description;
    std::string preferred_trigger;
};

class ShortcutsPortal : public BusPeer {
  public:
    enum class Answer { Allow, Refuse };
    ShortcutsPortal(const std::string& address, Answer answer);
    ~ShortcutsPortal() override;
    // Waits for a program to ask for a binding; gives what it asked for.
    std::optional<ShortcutRequest> wait_for_binding(std::chrono::milliseconds limit);
    // Activated (pressed) or Deactivated (released) of the bound shortcut.
    void press();
    void release();

  private:
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer self);
    void respond(const std::string& client, const std::string& request, guint32 answer,
                 GVariant* results);
    void emit(const char* signal);
    Answer m_answer;
    guint m_object = 0;
    std::string m_client;
    std::string m_session;
    std::optional<ShortcutRequest> m_request;
};

}  // namespace bc::e2e
