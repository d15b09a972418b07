#include "shell/gtk/desktop_notifications.hpp"

#include <gio/gio.h>

namespace shell::gtk {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 3000;  // a service that hangs must not hold the main loop for long

std::string take_error(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

DesktopNotifications::~DesktopNotifications() {
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

Result<GDBusConnection*> DesktopNotifications::bus() {
  std::lock_guard lock(mu_);
  if (bus_) return bus_;
  GError* err = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus_) return error("no session bus to reach the notification service on: " + take_error(err));
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kService, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface, const gchar* signal,
         GVariant* params, gpointer self) { on_signal(c, sender, path, iface, signal, params, self); },
      this, nullptr);
  return bus_;
}

void DesktopNotifications::on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                     void* params_p, void* self_p) {
  auto* self = static_cast<DesktopNotifications*>(self_p);
  auto* params = static_cast<GVariant*>(params_p);
  facilities::NotificationEvents events;
  {
    std::lock_guard lock(self->mu_);
    events = self->events_;
  }
  if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    if (events.closed) events.closed(id, reason);
  } else if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    if (events.action_invoked) events.action_invoked(id, action ? action : "");
  }
}

bool DesktopNotifications::service_available() {
  auto b = bus();
  if (!b) return false;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(*b, kService, kPath, kService, "GetServerInformation", nullptr,
                                                G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &err);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

Result<std::uint32_t> DesktopNotifications::show(const facilities::NotificationRequest& request) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const auto& [id, label] : request.actions) {
    g_variant_builder_add(&actions, "s", id.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Strings on the bus must be UTF-8; what a page sends is, but a lossy copy keeps GVariant from aborting.
  auto utf8 = [](const std::string& s) {
    gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
    std::string out = v;
    g_free(v);
    return out;
  };
  const std::string name = utf8(app_name_), icon = utf8(request.icon), title = utf8(request.title), body = utf8(request.body);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      *b, kService, kPath, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", name.c_str(), 0u, icon.c_str(), title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (!reply) return error("no notification service answers on the session bus: " + take_error(err));
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

Result<> DesktopNotifications::close(std::uint32_t id) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(*b, kService, kPath, kService, "CloseNotification",
                                                g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &err);
  if (!reply) return error("the notification service did not close notification " + std::to_string(id) + ": " + take_error(err));
  g_variant_unref(reply);
  return {};
}

void DesktopNotifications::set_events(facilities::NotificationEvents events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

}  // namespace shell::gtk
