// Menus the page shows in its window: a GtkMenu popped up over the window, or a GtkMenuBar above the page.
#include <gtk/gtk.h>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/web_window.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kMenuBox = "vorna-menu-box";
constexpr const char* kMenuBar = "vorna-menu-bar";

struct Activation {
  std::shared_ptr<MenuChoice> choice;
  std::string item_id;
};

void fill(GtkMenuShell* shell, const std::vector<MenuItemSpec>& items, const std::shared_ptr<MenuChoice>& choice) {
  using Kind = MenuItemSpec::Kind;
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case Kind::Separator: widget = gtk_separator_menu_item_new(); break;
      case Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        fill(GTK_MENU_SHELL(sub), item.children, choice);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
      case Kind::Normal: widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == Kind::Normal || item.kind == Kind::Check)
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<Activation*>(data);
            if (*a->choice) (*a->choice)(a->item_id);
          }),
          new Activation{choice, item.id}, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
          G_CONNECT_DEFAULT);
    gtk_menu_shell_append(shell, widget);
  }
}

// The popup on screen, if any: at most one holds the pointer at a time.
GtkWidget* open_popup = nullptr;

void close_popup(GtkWidget* menu) {
  gtk_menu_popdown(GTK_MENU(menu));
  gtk_widget_destroy(menu);
}

}  // namespace

Result<> GtkBackend::popup_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                                std::optional<std::pair<double, double>> at, MenuChoice on_choice) {
  return on_main<void>([this, window_label, items, at, on_choice = std::move(on_choice)]() -> Result<> {
    auto w = find(window_label);
    if (!w) return error("no window " + window_label);
    GtkWidget* window = GTK_WIDGET(w->gtk_window());
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !gtk_widget_get_visible(window)) return error("window " + window_label + " is not shown");
    // GTK's own "at the pointer" reads the pointer off the event being handled, and a call from the page
    // arrives with none: it then has no window to place the menu by. So the pointer is asked for here.
    GdkRectangle rect{0, 0, 1, 1};
    if (at) {
      rect.x = static_cast<int>(at->first);
      rect.y = static_cast<int>(at->second);
    } else {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return error("the display has no pointer to show the menu at");
      gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
    }
    if (open_popup) close_popup(open_popup);
    GtkWidget* menu = gtk_menu_new();
    open_popup = menu;
    g_object_add_weak_pointer(G_OBJECT(menu), reinterpret_cast<gpointer*>(&open_popup));
    fill(GTK_MENU_SHELL(menu), items, std::make_shared<MenuChoice>(on_choice));
    gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
    // A popup must not outlive its window on screen: it would keep the pointer grabbed.
    g_signal_connect_object(window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer m) { close_popup(GTK_WIDGET(m)); }),
                            menu, G_CONNECT_DEFAULT);
    // Gone once closed: the chosen item's activate comes before the idle call.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       // Held until then: it may be destroyed sooner (its window goes).
                       g_idle_add_full(
                           G_PRIORITY_DEFAULT_IDLE,
                           [](gpointer m) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(m));
                             return G_SOURCE_REMOVE;
                           },
                           g_object_ref(shell), g_object_unref);
                     }),
                     nullptr);
    gtk_widget_show_all(menu);
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    return {};
  });
}

Result<> GtkBackend::set_window_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                                     MenuChoice on_choice) {
  return on_main<void>([this, window_label, items, on_choice = std::move(on_choice)]() -> Result<> {
    auto w = find(window_label);
    if (!w) return error("no window " + window_label);
    GObject* window = G_OBJECT(w->gtk_window());
    auto* box = static_cast<GtkWidget*>(g_object_get_data(window, kMenuBox));
    if (!box) {
      if (items.empty()) return {};
      // The page moves into a box with the menu bar above it.
      GtkWidget* view = GTK_WIDGET(w->view());
      GtkWidget* parent = gtk_widget_get_parent(view);
      const auto held = GObjectPtr<GtkWidget>::ref(view);  // while it has no parent
      gtk_container_remove(GTK_CONTAINER(parent), view);
      box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(parent), box);
      gtk_widget_show(box);
      g_object_set_data(window, kMenuBox, box);
    }
    if (auto* old = static_cast<GtkWidget*>(g_object_get_data(window, kMenuBar))) gtk_widget_destroy(old);
    g_object_set_data(window, kMenuBar, nullptr);
    if (items.empty()) return {};
    GtkWidget* bar = gtk_menu_bar_new();
    fill(GTK_MENU_SHELL(bar), items, std::make_shared<MenuChoice>(on_choice));
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    g_object_set_data(window, kMenuBar, bar);
    return {};
  });
}

}  // namespace shell::gtk
