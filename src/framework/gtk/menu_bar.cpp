// The application menu in each window: a GTK menu bar built from the menu
// data, and a GtkAccelGroup on the window that turns the accelerators into
// menu events (a hidden bar would deliver none).
#include "framework/gtk/accelerator.h"
#include "framework/gtk/gtk_app.h"

namespace bc::fw::gtk {

namespace {

// One heap copy per connection: one for the item's activate signal and another for its accelerator
// closure. Each is freed by delete_chosen when its own signal handler or closure is destroyed, so
// neither copy depends on the other.
struct Chosen {
    GtkApp* app;
    MenuHandler handler;
    std::string id;
};

// A mouse click and an accelerator both end here, so an item acts the same whichever way it was
// chosen.
void run_chosen(Chosen* chosen) {
    // Copies: the handler may replace the menu that owns `chosen`.
    auto handler = chosen->handler;
    const std::string id = chosen->id;
    if (handler) handler(*chosen->app, id);
}

void on_item_activate(GtkMenuItem*, gpointer data) {
    run_chosen(static_cast<Chosen*>(data));
}

gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    run_chosen(static_cast<Chosen*>(data));
    // TRUE tells the accel group that the key press was handled, so it goes no further.
    return TRUE;
}

// Its signature fits GClosureNotify, so the same function serves both g_signal_connect_data and
// g_cclosure_new.
void delete_chosen(gpointer data, GClosure*) {
    delete static_cast<Chosen*>(data);
}

struct StockAction {
    // A raw pointer: it must outlive the menu items that hold it.
    GtkWebWindow* window;
    MenuEntry::Stock stock;
    std::string label;
};

void on_stock_activate(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<StockAction*>(data);
    GtkWindow* window = action->window->gtk_window();
    WebKitWebView* view = action->window->web_view();
    // If the window or its web view is already gone, the action does nothing.
    if (!window || !view) return;
    switch (action->stock) {
        case MenuEntry::Stock::About: {
            GtkWidget* about = gtk_about_dialog_new();
            gtk_window_set_transient_for(GTK_WINDOW(about), window);
            gtk_window_set_title(GTK_WINDOW(about), action->label.c_str());
            // gtk_dialog_run blocks in a nested main loop until the dialog is dismissed; only then
            // is it destroyed.
            gtk_dialog_run(GTK_DIALOG(about));
            gtk_widget_destroy(about);
            break;
        }
        case MenuEntry::Stock::Undo:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
            break;
        case MenuEntry::Stock::Redo:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
            break;
        case MenuEntry::Stock::Cut:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
            break;
        case MenuEntry::Stock::Copy:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
            break;
        case MenuEntry::Stock::Paste:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
            break;
        case MenuEntry::Stock::SelectAll:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
        case MenuEntry::Stock::Minimize:
            gtk_window_iconify(window);
            break;
        case MenuEntry::Stock::CloseWindow:
            // Behaves like the user closing the window, so the window's usual close handling still
            // runs.
            gtk_window_close(window);
            break;
    }
}

void delete_stock(gpointer data, GClosure*) {
    delete static_cast<StockAction*>(data);
}

// The platform's own labels and the keys the web view already answers to
// (shown, not bound: the page keeps handling them itself).
const char* stock_label(MenuEntry::Stock stock) {
    switch (stock) {
        case MenuEntry::Stock::About:
            return "About";
        case MenuEntry::Stock::Undo:
            return "Undo";
        case MenuEntry::Stock::Redo:
            return "Redo";
        case MenuEntry::Stock::Cut:
            return "Cut";
        case MenuEntry::Stock::Copy:
            return "Copy";
        case MenuEntry::Stock::Paste:
            return "Paste";
        case MenuEntry::Stock::SelectAll:
            return "Select All";
        case MenuEntry::Stock::Minimize:
            return "Minimize";
        case MenuEntry::Stock::CloseWindow:
            return "Close Window";
    }
    return "";
}

// nullptr for About, Minimize and CloseWindow: those items show no keys.
const char* stock_keys(MenuEntry::Stock stock) {
    switch (stock) {
        case MenuEntry::Stock::Undo:
            return "<Control>z";
        case MenuEntry::Stock::Redo:
            return "<Control><Shift>z";
        case MenuEntry::Stock::Cut:
            return "<Control>x";
        case MenuEntry::Stock::Copy:
            return "<Control>c";
        case MenuEntry::Stock::Paste:
            return "<Control>v";
        case MenuEntry::Stock::SelectAll:
            return "<Control>a";
        default:
            return nullptr;
    }
}

// Only displays the keys; nothing is bound here. An item made with a label has an accel label
// child, and any other child is left alone.
void show_keys(GtkWidget* item, guint key, GdkModifierType modifiers) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
}

// Recursive: only the top level is a menu bar, and submenus are built as plain menus. Every level
// shares the one accel group, so an accelerator deep in a submenu still acts on the window.
GtkWidget* build_shell(GtkApp& app, GtkWebWindow& window, const Menu& menu,
                       const MenuHandler& handler, GtkAccelGroup* accelerators, bool bar) {
    GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
    for (const auto& entry : menu) {
        GtkWidget* item = nullptr;
        switch (entry.kind) {
            case MenuEntry::Kind::Separator:
                item = gtk_separator_menu_item_new();
                break;
            case MenuEntry::Kind::Submenu:
                item = gtk_menu_item_new_with_label(entry.label.c_str());
                gtk_menu_item_set_submenu(
                    GTK_MENU_ITEM(item),
                    build_shell(app, window, entry.children, handler, accelerators, false));
                break;
            case MenuEntry::Kind::Predefined: {
                const std::string label =
                    entry.label.empty() ? stock_label(entry.stock) : entry.label;
                item = gtk_menu_item_new_with_label(label.c_str());
                if (const char* keys = stock_keys(entry.stock)) {
                    guint key = 0;
                    GdkModifierType modifiers{};
                    // For example, "<Control><Shift>z" parses to the key z with Control and Shift,
                    // which is only displayed.
                    gtk_accelerator_parse(keys, &key, &modifiers);
                    show_keys(item, key, modifiers);
                }
                g_signal_connect_data(item, "activate", G_CALLBACK(on_stock_activate),
                                      new StockAction{&window, entry.stock, label}, delete_stock,
                                      GConnectFlags{});
                break;
            }
            case MenuEntry::Kind::Check:
            case MenuEntry::Kind::Item: {
                item = entry.kind == MenuEntry::Kind::Check
                           ? gtk_check_menu_item_new_with_label(entry.label.c_str())
                           : gtk_menu_item_new_with_label(entry.label.c_str());
                // entry.checked sets the initial state only; GTK itself toggles a check item when
                // it is activated.
                if (entry.kind == MenuEntry::Kind::Check)
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
                g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                                      new Chosen{&app, handler, entry.id}, delete_chosen,
                                      GConnectFlags{});
                // An accelerator that does not parse leaves the item with no keys and no binding.
                if (auto accelerator = parse_accelerator(entry.accelerator)) {
                    show_keys(item, accelerator->key, accelerator->modifiers);
                    GClosure* closure =
                        g_cclosure_new(G_CALLBACK(on_accelerator),
                                       new Chosen{&app, handler, entry.id}, delete_chosen);
                    // GTK_ACCEL_VISIBLE lets the accelerator show in the menu's accel labels.
                    gtk_accel_group_connect(accelerators, accelerator->key, accelerator->modifiers,
                                            GTK_ACCEL_VISIBLE, closure);
                }
                break;
            }
        }
        // Sensitivity is set after the switch, so it applies to every kind of entry, separators
        // included.
        gtk_widget_set_sensitive(item, entry.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    }
    return shell;
}

}  // namespace

Result<> GtkApp::set_app_menu(Menu menu, MenuHandler handler) {
    // The menu and handler are kept so that windows opened later can get the bar too.
    return call([&]() -> Result<> {
        m_app_menu = std::move(menu);
        m_app_menu_handler = std::move(handler);
        std::vector<std::shared_ptr<GtkWebWindow>> windows;
        {
            // The windows are copied out under the lock and the bars are built after it is
            // released. The shared pointers keep each window alive while its bar is built.
            std::lock_guard lock(m_mutex);
            for (auto& [label, window] : m_windows) windows.push_back(window);
        }
        for (auto& window : windows) attach_app_menu(*window);
        return {};
    });
}

void GtkApp::attach_app_menu(GtkWebWindow& window) {
    // Does nothing when no menu has been set yet or the window has no GTK window.
    if (!m_app_menu || !window.gtk_window()) return;
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    GtkWidget* bar =
        build_shell(*this, window, *m_app_menu, m_app_menu_handler, accelerators, true);
    window.set_menu_bar(bar, accelerators);
    // This drops only the reference from creation; the group lives on only if set_menu_bar took a
    // reference of its own.
    g_object_unref(accelerators);
}

}  // namespace bc::fw::gtk
