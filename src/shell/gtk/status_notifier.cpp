#include "shell/gtk/status_notifier.hpp"

#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>

#include "util/diag.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";


GDBusInterfaceInfo* interface_info(const char* xml, const char* name) {
  static GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static GDBusNodeInfo* menu = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  return g_dbus_node_info_lookup_interface(xml == kItemXml ? item : menu, name);
}

std::atomic<int> next_item_number{1};

bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  g_variant_iter_init(&iter, names);
  const char* n;
  while (g_variant_iter_next(&iter, "&s", &n))
    if (g_str_equal(n, name)) return true;
  return false;
}

TrayIconEvent click(const std::string& tray, MouseButton button, ButtonState state) {
  TrayIconEvent e;
  e.kind = TrayIconEvent::Kind::Click;
  e.id = tray;
  e.button = button;
  e.state = state;
  return e;
}

}  // namespace

std::string dbusmenu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::vector<std::uint8_t> png_of(const Image& image) {
  std::vector<std::uint8_t> out;
  if (image.width == 0 || image.height == 0 || image.rgba.size() < std::size_t{image.width} * image.height * 4) return out;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  gchar* buffer = nullptr;
  gsize size = 0;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
    out.assign(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
  }
  g_object_unref(pixbuf);
  return out;
}

std::vector<std::uint8_t> argb32_pixels(const Image& image) {
  std::vector<std::uint8_t> out;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (image.rgba.size() < pixels * 4) return out;
  out.reserve(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const auto* p = &image.rgba[i * 4];
    out.insert(out.end(), {p[3], p[0], p[1], p[2]});
  }
  return out;
}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::publish(GDBusConnection* bus, const TraySpec& spec,
                                                                        std::string item_id, std::string title,
                                                                        TrayCallbacks callbacks, bool own_connection) {
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem());
  item->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  item->own_connection_ = own_connection;
  item->spec_ = spec;
  item->item_id_ = std::move(item_id);
  item->title_ = std::move(title);
  item->callbacks_ = std::move(callbacks);
  if (spec.icon) item->argb_ = argb32_pixels(*spec.icon);
  item->index_menu();
  const int number = next_item_number++;
  item->bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(number);
  // Hosts look for an item registered under a bus name at /StatusNotifierItem; further items of this process
  // are registered by their own path instead.
  const std::string suffix = number == 1 || own_connection ? "" : std::to_string(number);
  item->item_path_ = "/StatusNotifierItem" + suffix;
  item->menu_path_ = "/MenuBar" + suffix;

  GError* err = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", item->bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!owned) {
    std::string message = "cannot own the tray's bus name: " + std::string(err->message);
    g_error_free(err);
    return error(std::move(message));
  }
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  if (reply != 1) return error("the tray's bus name " + item->bus_name_ + " is taken");

  static const GDBusInterfaceVTable item_vtable = {on_item_call, on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {on_menu_call, on_menu_property, nullptr, {}};
  item->item_registration_ = g_dbus_connection_register_object(
      bus, item->item_path_.c_str(), interface_info(kItemXml, kItemInterface), &item_vtable, item.get(), nullptr, &err);
  if (item->item_registration_ == 0) {
    std::string message = "cannot export the tray icon: " + std::string(err->message);
    g_error_free(err);
    return error(std::move(message));
  }
  item->menu_registration_ = g_dbus_connection_register_object(
      bus, item->menu_path_.c_str(), interface_info(kMenuXml, kMenuInterface), &menu_vtable, item.get(), nullptr, &err);
  if (item->menu_registration_ == 0) {
    std::string message = "cannot export the tray menu: " + std::string(err->message);
    g_error_free(err);
    return error(std::move(message));
  }
  // Registers now if a watcher is there, and again each time one (re)starts.
  item->watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_watcher_appeared, on_watcher_vanished, item.get(), nullptr);
  return item;
}

StatusNotifierItem::~StatusNotifierItem() {
  if (!bus_) return;
  if (watch_) g_bus_unwatch_name(watch_);
  cancel_retry();
  if (item_registration_) g_dbus_connection_unregister_object(bus_, item_registration_);
  if (menu_registration_) g_dbus_connection_unregister_object(bus_, menu_registration_);
  if (own_connection_)
    g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);  // its names go with it
  else
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
  g_object_unref(bus_);
}

void StatusNotifierItem::set_tooltip(const std::optional<std::string>& tooltip) {
  spec_.tooltip = tooltip;
  g_dbus_connection_emit_signal(bus_, nullptr, item_path_.c_str(), kItemInterface, "NewToolTip", nullptr, nullptr);
}

void StatusNotifierItem::set_icon(const std::optional<Image>& icon) {
  spec_.icon = icon;
  argb_ = icon ? argb32_pixels(*icon) : std::vector<std::uint8_t>{};
  g_dbus_connection_emit_signal(bus_, nullptr, item_path_.c_str(), kItemInterface, "NewIcon", nullptr, nullptr);
}

void StatusNotifierItem::set_title(const std::optional<std::string>& title) {
  spec_.title = title;
  g_dbus_connection_emit_signal(bus_, nullptr, item_path_.c_str(), kItemInterface, "NewTitle", nullptr, nullptr);
}

void StatusNotifierItem::set_visible(bool visible) {
  spec_.visible = visible;
  g_dbus_connection_emit_signal(bus_, nullptr, item_path_.c_str(), kItemInterface, "NewStatus",
                                g_variant_new("(s)", visible ? "Active" : "Passive"), nullptr);
}

void StatusNotifierItem::set_menu(const std::vector<MenuItemSpec>& menu) {
  spec_.menu = menu;
  index_menu();
  ++revision_;
  g_dbus_connection_emit_signal(bus_, nullptr, menu_path_.c_str(), kMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

void StatusNotifierItem::index_menu() {
  nodes_.assign(1, Node{});
  // Breadth-first, with an explicit queue: the menu's nesting is bounded by whoever built it, not here.
  std::vector<std::pair<int, const std::vector<MenuItemSpec>*>> pending{{0, &spec_.menu}};
  for (std::size_t next = 0; next < pending.size(); ++next) {
    const auto [parent, items] = pending[next];
    for (const auto& item : *items) {
      nodes_.push_back(Node{&item, {}});
      const int id = static_cast<int>(nodes_.size()) - 1;
      nodes_[static_cast<std::size_t>(parent)].children.push_back(id);
      if (!item.children.empty()) pending.emplace_back(id, &item.children);
    }
  }
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  self->cancel_retry();
  self->watcher_owner_ = owner ? owner : "";
  self->attempts_ = 0;
  self->register_with_watcher();
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  self->cancel_retry();
  self->watcher_owner_.clear();
  if (self->said_no_watcher_) return;
  self->said_no_watcher_ = true;
  util::eprint_line("tray: no status notifier watcher (tray host) on the session bus; the tray icon shows when one starts");
}

void StatusNotifierItem::cancel_retry() {
  if (retry_source_) g_source_remove(retry_source_);
  retry_source_ = 0;
}

namespace {

struct Pending {
  StatusNotifierItem* item;
  std::weak_ptr<int> life;
  std::string owner;  // the watcher asked
};

// Errors of a watcher that owns its name but has not exported its object yet, or is going away.
bool worth_retrying(const GError* err) {
  return g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

constexpr int kMaxAttempts = 8;  // 0.1 s doubling: about 25 s in all

}  // namespace

void StatusNotifierItem::register_with_watcher() {
  if (watcher_owner_.empty()) return;
  ++attempts_;
  const std::string& service = item_path_ == "/StatusNotifierItem" ? bus_name_ : item_path_;
  // Addressed to the watcher's unique name: a reply can only come from the one we saw appear.
  g_dbus_connection_call(
      bus_, watcher_owner_.c_str(), "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        if (r) {
          g_variant_unref(r);
          return;
        }
        // The item has gone, or another watcher has come since: nothing to do about this answer.
        if (!pending->life.expired() && pending->item->watcher_owner_ == pending->owner)
          pending->item->registration_failed(err);
        g_error_free(err);
      },
      new Pending{this, life_, watcher_owner_});
}

void StatusNotifierItem::registration_failed(GError* err) {
  if (worth_retrying(err) && attempts_ < kMaxAttempts) {
    const unsigned delay_ms = 100u << (attempts_ - 1);
    cancel_retry();
    retry_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay_ms,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          if (!pending->life.expired() && pending->item->watcher_owner_ == pending->owner) {
            pending->item->retry_source_ = 0;
            pending->item->register_with_watcher();
          }
          return G_SOURCE_REMOVE;
        },
        new Pending{this, life_, watcher_owner_}, [](gpointer data) { delete static_cast<Pending*>(data); });
    return;
  }
  util::eprint_line("tray: the status notifier watcher refused " + bus_name_ + ": " + err->message);
}

GVariant* StatusNotifierItem::pixmap() const {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!argb_.empty()) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(spec_.icon->width),
                          static_cast<gint32>(spec_.icon->height), bytes);
  }
  return g_variant_builder_end(&list);
}

GVariant* StatusNotifierItem::tooltip_value() const {
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
  return g_variant_new("(s@a(iiay)ss)", "", g_variant_builder_end(&none), spec_.tooltip.value_or("").c_str(), "");
}

GVariant* StatusNotifierItem::on_item_property(GDBusConnection*, const char*, const char*, const char*,
                                               const char* name, GError** error, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string_view n(name);
  auto text = [](const std::string& s) { return g_variant_new_string(s.c_str()); };
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return text(self->item_id_);
  if (n == "Title") return text(self->shown_title());
  if (n == "Status") return g_variant_new_string(self->spec_.visible ? "Active" : "Passive");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconPixmap") return self->pixmap();
  if (n == "ToolTip") return self->tooltip_value();
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click is Activate, not the menu
  if (n == "Menu") return g_variant_new_object_path(self->menu_path_.c_str());
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
      n == "AttentionMovieName")
    return g_variant_new_string("");
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void StatusNotifierItem::on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                      GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string_view m(method);
  // Answer first: the host must not wait while the application reacts.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  MouseButton button;
  if (m == "Activate") {
    button = MouseButton::Left;
  } else if (m == "ContextMenu") {
    button = MouseButton::Right;  // the host shows the exported menu itself
  } else if (m == "SecondaryActivate") {
    button = MouseButton::Middle;
  } else {
    return;  // Scroll: nothing listens for it
  }
  if (!self->callbacks_.icon_event) return;
  self->callbacks_.icon_event(click(self->spec_.id, button, ButtonState::Down));
  self->callbacks_.icon_event(click(self->spec_.id, button, ButtonState::Up));
}

// Menu ids: 0 is the root, entry i of nodes_ is id i (breadth-first over the tree).
GVariant* StatusNotifierItem::menu_item_properties(int id, GVariant* names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name))
      g_variant_builder_add(&props, "{sv}", name, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  const Node& node = nodes_[static_cast<std::size_t>(id)];
  if (!node.item) {
    add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  const MenuItemSpec& item = *node.item;
  using Kind = MenuItemSpec::Kind;
  if (item.kind == Kind::Separator) {
    add("type", g_variant_new_string("separator"));
    add("visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
  }
  add("label", g_variant_new_string(dbusmenu_label(item.text).c_str()));
  add("enabled", g_variant_new_boolean(item.enabled));
  add("visible", g_variant_new_boolean(TRUE));
  if (item.kind == Kind::Check) {
    add("toggle-type", g_variant_new_string("checkmark"));
    add("toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
  }
  if (item.kind == Kind::Submenu) add("children-display", g_variant_new_string("submenu"));
  if (item.icon) {
    if (auto png = png_of(*item.icon); !png.empty())
      add("icon-data", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, png.data(), png.size(), 1));
  }
  return g_variant_builder_end(&props);
}

GVariant* StatusNotifierItem::menu_layout(int parent, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (int id : nodes_[static_cast<std::size_t>(parent)].children)
      g_variant_builder_add(&children, "v", menu_layout(id, depth < 0 ? -1 : depth - 1, names));
  return g_variant_new("(i@a{sv}@av)", parent, menu_item_properties(parent, names), g_variant_builder_end(&children));
}

void StatusNotifierItem::menu_event(int id, const char* event_id) {
  if (id < 1 || static_cast<std::size_t>(id) >= nodes_.size() || !g_str_equal(event_id, "clicked")) return;
  const MenuItemSpec& item = *nodes_[static_cast<std::size_t>(id)].item;
  if (item.kind == MenuItemSpec::Kind::Separator || item.kind == MenuItemSpec::Kind::Submenu) return;
  if (item.enabled && callbacks_.menu_event) callbacks_.menu_event(item.id);
}

void StatusNotifierItem::on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string_view m(method);
  const int last_id = static_cast<int>(self->nodes_.size()) - 1;
  auto known = [&](int id) { return id >= 0 && id <= last_id; };
  auto unknown_id = [&](int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
  };
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (known(parent))
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, self->menu_layout(parent, depth, names)));
    else
      unknown_id(parent);
    g_variant_unref(names);
  } else if (m == "GetGroupProperties") {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i)
      if (known(list[i]))
        g_variant_builder_add(&out, "(i@a{sv})", list[i], self->menu_item_properties(list[i], names));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* props = known(id) ? self->menu_item_properties(id, nullptr) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (value)
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    else if (!known(id))
      unknown_id(id);
    else
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
    if (value) g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event_id = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
    if (!known(id)) {
      unknown_id(id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->menu_event(id, event_id);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::pair<int, std::string>> chosen;
    gint32 id = 0;
    const char* event_id = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
      if (known(id))
        chosen.emplace_back(id, event_id);
      else
        g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& [i, e] : chosen) self->menu_event(i, e.c_str());
  } else if (m == "AboutToShow") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    GVariantBuilder updates, errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gsize count = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i)
      if (!known(list[i])) g_variant_builder_add(&errors, "i", list[i]);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
    g_variant_unref(ids);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
  }
}

GVariant* StatusNotifierItem::on_menu_property(GDBusConnection*, const char*, const char*, const char*,
                                               const char* name, GError** error, gpointer) {
  const std::string_view n(name);
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

}  // namespace shell::gtk
