#pragma once
// The desktop's side of the tray: plays the StatusNotifierWatcher on the test's private bus, on a connection
// of its own, and calls the registered item the way a panel would.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus_connection.hpp"
#include "shell/types.hpp"

namespace desktoptest {

class Watcher {
 public:
  // With `name_first`, the watcher takes its bus name first and exports its object only a moment later, on the
  // default main context, as some tray hosts do: a registration sent in between fails with UnknownObject.
  explicit Watcher(const std::string& address, bool name_first = false) {
    bus_ = connect_to_bus(address);
    if (!bus_) return;
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    </interface></node>)";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<Watcher*>(data);
          if (g_str_equal(method, "RegisterStatusNotifierItem")) {
            const char* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(self->mu_);
            self->items_.push_back({service, sender});
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer) -> GVariant* {
          return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    vtable_ = &vtable;
    if (!name_first) export_object();
    GVariant* r =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    if (name_first)
      export_source_ = g_timeout_add(
          400,
          [](gpointer self) -> gboolean {
            static_cast<Watcher*>(self)->export_source_ = 0;
            static_cast<Watcher*>(self)->export_object();
            return G_SOURCE_REMOVE;
          },
          this);
  }
  // Closing the connection lets go of the name: the bus tells the item that the watcher has gone.
  ~Watcher() {
    if (export_source_) g_source_remove(export_source_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }
  std::size_t registrations() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  struct Item {
    std::string service, sender;
  };
  std::optional<Item> item() {
    std::lock_guard lock(mu_);
    return items_.empty() ? std::nullopt : std::optional(items_.front());
  }

  std::vector<Item> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Where an item is: registered by bus name, it is at /StatusNotifierItem; by object path, at that path of
  // the connection that registered it.
  static std::string path_of(const Item& item) {
    return item.service.starts_with("/") ? item.service : std::string("/StatusNotifierItem");
  }

  // Calls a method of the registered item; the reply's value, or the error text.
  shell::Result<GVariant*> call(const std::string& path, const char* interface, const char* method, GVariant* args) {
    auto it = item();
    if (!it) return shell::error("no item registered");
    return call_at(it->sender, path, interface, method, args);
  }
  shell::Result<GVariant*> call_at(const std::string& destination, const std::string& path, const char* interface,
                                   const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, destination.c_str(), path.c_str(), interface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &err);
    if (!r) {
      std::string text = err->message;
      g_error_free(err);
      return shell::error(text);
    }
    return r;
  }
  shell::Result<GVariant*> property(const char* name) {
    auto it = item();
    if (!it) return shell::error("no item registered");
    return property_of(*it, name);
  }
  shell::Result<GVariant*> property_of(const Item& item, const char* name) {
    auto r = call_at(item.sender, path_of(item), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return r;
    GVariant* value = nullptr;
    g_variant_get(*r, "(v)", &value);
    g_variant_unref(*r);
    return value;
  }

  bool name_has_owner(const std::string& name) {
    auto r = call_at("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name.c_str()));
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(*r, "(b)", &owned);
    g_variant_unref(*r);
    return owned;
  }

  // The object path of the first item's menu.
  std::string menu_path() {
    auto v = property("Menu");
    if (!v) return "/MenuBar";
    std::string path = g_variant_get_string(*v, nullptr);
    g_variant_unref(*v);
    return path;
  }

  // The id of the menu item with this label (as dbusmenu writes it), or -1.
  int menu_id(const std::string& label) {
    auto layout = call(menu_path(), "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return -1;
    int found = -1;
    GVariant* root = g_variant_get_child_value(*layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(item, "(i@a{sv}@av)", &id, &props, nullptr);
      const char* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(*layout);
    return found;
  }
  shell::Result<> click(const std::string& label) {
    const int id = menu_id(label);
    if (id < 0) return shell::error("no menu item " + label);
    auto r = call(menu_path(), "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (!r) return shell::error(r.error());
    g_variant_unref(*r);
    return {};
  }
  shell::Result<> activate() {
    auto it = item();
    if (!it) return shell::error("no item registered");
    auto r = call_at(it->sender, path_of(*it), "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    if (!r) return shell::error(r.error());
    g_variant_unref(*r);
    return {};
  }
  // The tooltip's title text.
  std::string tooltip() {
    auto v = property("ToolTip");
    if (!v) return "(" + v.error() + ")";
    const char* title = nullptr;
    g_variant_get_child(*v, 2, "&s", &title);
    std::string out = title ? title : "";
    g_variant_unref(*v);
    return out;
  }

 private:
  void export_object() {
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], vtable_, this, nullptr,
                                      nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  const GDBusInterfaceVTable* vtable_ = nullptr;
  unsigned export_source_ = 0;
  std::mutex mu_;
  std::vector<Item> items_;
};

}  // namespace desktoptest
