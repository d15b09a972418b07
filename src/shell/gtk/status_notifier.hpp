#pragma once
// The tray icon as a StatusNotifierItem of our own on the session bus (org.kde.StatusNotifierItem, with its
// menu as com.canonical.dbusmenu), registered with the StatusNotifierWatcher whenever one is on the bus. Our
// own item rather than AppIndicator's because AppIndicator passes on neither the left click (Activate) nor a
// tooltip. Main thread only: the bus delivers its calls on the thread that published the item. Its parts:
// status_notifier.cpp (bus name, export, the watcher, signals, its life), sni_item.cpp (the item's interface),
// dbusmenu.cpp (the menu's interface and layout); their descriptions are dbus/*.xml, built in.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/dbus_table.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/tray.hpp"
#include "shell/types.hpp"

namespace shell::gtk {

struct TrayCallbacks {
  std::function<void(const TrayIconEvent&)> icon_event;
  std::function<void(const std::string& item_id)> menu_event;
};

// The menu's texts as dbusmenu reads them: "_" marks a mnemonic there, so a literal one is doubled.
std::string dbusmenu_label(const std::string& text);

// A menu item's icon as dbusmenu's icon-data carries it: PNG.
std::vector<std::uint8_t> png_of(const Image& image);

// The icon as StatusNotifierItem pixmaps carry it: ARGB32, each pixel in network byte order.
std::vector<std::uint8_t> argb32_pixels(const Image& image);

class StatusNotifierItem {
 public:
  // Owns a bus name of its own on `bus`, exports the item and its menu, and registers with the watcher.
  // With `own_connection` the connection is the item's alone: its objects sit at /StatusNotifierItem and
  // /MenuBar, and closing it when the item goes tells every watcher at once (they follow the connection's
  // name). On a shared connection, items after the first are registered by object path.
  static Result<std::unique_ptr<StatusNotifierItem>> publish(GDBusConnection* bus, const TraySpec& spec,
                                                             std::string item_id, std::string title,
                                                             TrayCallbacks callbacks, bool own_connection = false);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_tooltip(const std::optional<std::string>& tooltip);
  void set_icon(const std::optional<Image>& icon);
  void set_menu(const std::vector<MenuItemSpec>& menu);
  void set_title(const std::optional<std::string>& title);
  void set_visible(bool visible);
  const std::string& bus_name() const { return bus_name_; }
  const std::string& object_path() const { return item_path_; }

  // The two interfaces an item exports, as tables.
  static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
  static constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
  static const DbusInterface<StatusNotifierItem>& item_interface();  // sni_item.cpp
  static const DbusInterface<StatusNotifierItem>& menu_interface();  // dbusmenu.cpp

 private:
  StatusNotifierItem() = default;
  static void on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self);

  // org.kde.StatusNotifierItem
  GVariant* pixmap() const;
  GVariant* tooltip_value() const;
  // Answers the host at once, then tells the application of a click with this button.
  void clicked(GDBusMethodInvocation* invocation, MouseButton button);
  // com.canonical.dbusmenu
  GVariant* menu_item_properties(int id, GVariant* names) const;
  VariantPtr menu_item_property(int id, const char* name) const;
  GVariant* menu_layout(int parent, int depth, GVariant* names) const;
  bool known_menu_id(int id) const { return id >= 0 && static_cast<std::size_t>(id) < nodes_.size(); }
  void menu_event(int id, const char* event_id);
  void get_layout(GVariant* params, GDBusMethodInvocation* invocation);
  void get_group_properties(GVariant* params, GDBusMethodInvocation* invocation);
  void get_property(GVariant* params, GDBusMethodInvocation* invocation);
  void event(GVariant* params, GDBusMethodInvocation* invocation);
  void event_group(GVariant* params, GDBusMethodInvocation* invocation);
  void about_to_show_group(GVariant* params, GDBusMethodInvocation* invocation);
  void index_menu();

  void register_with_watcher();
  const std::string& shown_title() const { return spec_.title ? *spec_.title : title_; }

  // The menu's entries in a flat list: dbusmenu id i + 1 is entry i; id 0 is the root.
  struct Node {
    const MenuItemSpec* item = nullptr;
    std::vector<int> children;  // dbusmenu ids
  };
  void registration_failed(const GError* err);
  void cancel_retry();

  GObjectPtr<GDBusConnection> bus_;
  TraySpec spec_;
  std::string item_id_, title_, bus_name_, item_path_, menu_path_;
  std::vector<std::uint8_t> argb_;
  std::vector<Node> nodes_;  // [0] is the root
  guint32 revision_ = 1;
  TrayCallbacks callbacks_;
  DbusObject<StatusNotifierItem> item_object_{this, &item_interface()}, menu_object_{this, &menu_interface()};
  unsigned item_registration_ = 0, menu_registration_ = 0, watch_ = 0;
  bool own_connection_ = false;
  // The watcher now on the bus (its unique name), empty when there is none. A watcher may take its name before
  // it exports its object; a registration it refused for that reason is tried again a few times.
  std::string watcher_owner_;
  SourceId retry_source_;
  int attempts_ = 0;
  bool said_no_watcher_ = false;
  // Asynchronous replies and timers may outlive the item: they hold this weakly.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace shell::gtk
