#include "shell/gtk/status_notifier.hpp"

#include <unistd.h>

#include <atomic>

#include "util/diag.hpp"

namespace shell::gtk {

namespace {

// The watcher's well-known bus name, also used as the interface name of the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Counts items across the whole process: the first item gets 1, and the number sets both its bus
// name and its object paths.
std::atomic<int> next_item_number{1};

}  // namespace

// Reorders each RGBA pixel to A, R, G, B. For example, R=0x10 G=0x20 B=0x30 A=0xFF becomes FF 10
// 20 30. Returns an empty result when rgba holds fewer bytes than width × height × 4.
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
  // Every field is set before anything is exported, because hosts may read properties as soon as
  // the objects appear.
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem());
  item->bus_ = GObjectPtr<GDBusConnection>::ref(bus);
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

  ErrorPtr err;
  // A blocking call with a 5 s timeout. A reply of 1 means the name is now this item's; any other
  // reply is treated as taken.
  const auto owned = VariantPtr::adopt(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", item->bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err.out()));  // (transfer full)
  // On any early return the unique_ptr destroys the item, and the destructor undoes whatever had
  // already been exported.
  if (!owned) return error("cannot own the tray's bus name: " + std::string(err.message()));
  guint32 reply = 0;
  g_variant_get(owned.get(), "(u)", &reply);
  if (reply != 1) return error("the tray's bus name " + item->bus_name_ + " is taken");

  item->item_registration_ = export_dbus_object(bus, item->item_path_.c_str(), item->item_object_, err.out());
  if (item->item_registration_ == 0) return error("cannot export the tray icon: " + std::string(err.message()));
  item->menu_registration_ = export_dbus_object(bus, item->menu_path_.c_str(), item->menu_object_, err.out());
  if (item->menu_registration_ == 0) return error("cannot export the tray menu: " + std::string(err.message()));
  // Registers now if a watcher is there, and again each time one (re)starts.
  item->watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                                on_watcher_vanished, item.get(), nullptr);
  return item;
}

// The watch and retry timer are stopped first, so no callback runs into a half-torn item. Calls
// still in flight see life_ expire once the members are destroyed.
StatusNotifierItem::~StatusNotifierItem() {
  if (!bus_) return;
  GDBusConnection* bus = bus_.get();
  if (watch_) g_bus_unwatch_name(watch_);
  cancel_retry();
  if (item_registration_) g_dbus_connection_unregister_object(bus, item_registration_);
  if (menu_registration_) g_dbus_connection_unregister_object(bus, menu_registration_);
  // Closing and ReleaseName are both asynchronous, with no reply awaited.
  if (own_connection_) g_dbus_connection_close(bus, nullptr, nullptr, nullptr);  // its names go with it
  else
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
}

// NewToolTip, NewIcon and NewTitle carry no arguments; hosts fetch the property again.
void StatusNotifierItem::set_tooltip(const std::optional<std::string>& tooltip) {
  spec_.tooltip = tooltip;
  g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path_.c_str(), kItemInterface, "NewToolTip", nullptr,
                                nullptr);
}

void StatusNotifierItem::set_icon(const std::optional<Image>& icon) {
  spec_.icon = icon;
  argb_ = icon ? argb32_pixels(*icon) : std::vector<std::uint8_t>{};
  g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path_.c_str(), kItemInterface, "NewIcon", nullptr, nullptr);
}

void StatusNotifierItem::set_title(const std::optional<std::string>& title) {
  spec_.title = title;
  g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path_.c_str(), kItemInterface, "NewTitle", nullptr, nullptr);
}

void StatusNotifierItem::set_visible(bool visible) {
  spec_.visible = visible;
  g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path_.c_str(), kItemInterface, "NewStatus",
                                g_variant_new("(s)", visible ? "Active" : "Passive"), nullptr);
}

void StatusNotifierItem::set_menu(const std::vector<MenuItemSpec>& menu) {
  // Node::item points into spec_.menu, so replacing the menu makes those pointers stale until
  // index_menu rebuilds nodes_.
  spec_.menu = menu;
  index_menu();
  // The new revision and parent 0 in LayoutUpdated have hosts fetch the whole layout again from
  // the root.
  ++revision_;
  g_dbus_connection_emit_signal(bus_.get(), nullptr, menu_path_.c_str(), kMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

// A new watcher clears any retry for the previous one and starts again with a full set of
// attempts.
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
  // Printed at most once per item; nothing shown here clears the flag.
  if (self->said_no_watcher_) return;
  self->said_no_watcher_ = true;
  util::eprint_line(
      "tray: no status notifier watcher (tray host) on the session bus; the tray icon shows when one starts");
}

void StatusNotifierItem::cancel_retry() { retry_source_.reset(); }

namespace {

// item may be dereferenced only while life has not expired. owner lets an answer meant for an
// earlier watcher be ignored.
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

// Retry delays run 100 << (attempts_ − 1) ms: 0.1, 0.2, 0.4 … 6.4 s, after attempts 1 to 7.
constexpr int kMaxAttempts = 8;  // 0.1 s doubling: about 25 s in all

}  // namespace

void StatusNotifierItem::register_with_watcher() {
  if (watcher_owner_.empty()) return;
  ++attempts_;
  // The first item passes its bus name; later items on a shared connection pass their object path
  // instead.
  const std::string& service = item_path_ == "/StatusNotifierItem" ? bus_name_ : item_path_;
  // Addressed to the watcher's unique name: a reply can only come from the one we saw appear.
  g_dbus_connection_call(
      bus_.get(), watcher_owner_.c_str(), "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback owns the Pending and frees it on return. On success the reply itself is not
        // used.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        ErrorPtr err;
        if (VariantPtr::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, err.out())))
          return;  // (transfer full)
        // The item has gone, or another watcher has come since: nothing to do about this answer.
        if (!pending->life.expired() && pending->item->watcher_owner_ == pending->owner)
          pending->item->registration_failed(err.get());
      },
      new Pending{this, life_, watcher_owner_});
}

void StatusNotifierItem::registration_failed(const GError* err) {
  if (worth_retrying(err) && attempts_ < kMaxAttempts) {
    // For example, a refusal after the third attempt waits 400 ms. The previous timer is
    // cancelled, so only one retry is ever pending.
    const unsigned delay_ms = 100u << (attempts_ - 1);
    cancel_retry();
    retry_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay_ms,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          if (!pending->life.expired() && pending->item->watcher_owner_ == pending->owner) {
            // The source is marked as ended before the retry, so a later reset does not remove it
            // a second time.
            pending->item->retry_source_.ended();
            pending->item->register_with_watcher();
          }
          return G_SOURCE_REMOVE;
        },
        new Pending{this, life_, watcher_owner_}, [](gpointer data) { delete static_cast<Pending*>(data); });
    return;
  }
  // A refusal that is not transient, or an eighth failed attempt, ends the retries until a watcher
  // appears again.
  util::eprint_line("tray: the status notifier watcher refused " + bus_name_ + ": " + err->message);
}

}  // namespace shell::gtk
