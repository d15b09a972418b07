/*
 * Sends requests to the desktop notification service on the session bus without blocking, and
 * passes its signals to the registered handlers. bus() connects on first use and starts watching
 * the service's name. When an owner appears, subscribe_to listens for signals from that owner
 * only, and when the owner leaves the subscription is dropped. Every call goes through caller(),
 * which refuses once too many replies are outstanding; send counts a call up, and on_reply counts
 * it down before running its continuation. mu_ guards the connection, the subscription and the
 * handlers.
 */
#include "shell/gtk/desktop_notifications.hpp"

#include <gio/gio.h>

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 3000;      // each call's own; nothing waits for it
constexpr std::size_t kMaxWaiting = 256;  // calls of all commands together that the service has not answered yet

// Falls back to a fixed text when GLib gave no error object.
std::string error_text(const GError* err) { return err ? err->message : "unknown error"; }

// Why a call failed. A service that holds the name but never replies is told apart from one that is not there.
bool timed_out(const GError* err) { return g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT); }
// With 3000 ms this reads "did not answer within 3 s"; integer division drops any fraction of a
// second.
std::string no_answer_text() { return "did not answer within " + std::to_string(kCallTimeoutMs / 1000) + " s"; }

using OnReply = std::function<void(GVariant* reply, const GError* err)>;  // reply null on error; both freed after

// One is made per call: send allocates it, and on_reply owns and frees it. The counter is shared,
// so it stays alive for replies that arrive later.
struct Pending {
  std::shared_ptr<std::atomic<std::size_t>> waiting;
  OnReply done;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // Counted down before done runs, so a continuation that sends again is not refused because of
  // its own finished call.
  pending->waiting->fetch_sub(1);
  ErrorPtr err;
  // Null, with err set, when the call failed or timed out.
  const auto reply = VariantPtr::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result,
                                                                     err.out()));  // (transfer full)
  pending->done(reply.get(), err.get());
}

// Sends the call and returns; `done` runs on the caller's main context when the reply or the time limit came.
void send(GDBusConnection* bus, const std::shared_ptr<std::atomic<std::size_t>>& waiting, const char* method,
          GVariant* params, const GVariantType* reply_type, OnReply done) {
  // Counted before the call goes out, so caller sees it at once.
  waiting->fetch_add(1);
  g_dbus_connection_call(bus, kService, kPath, kService, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, on_reply, new Pending{waiting, std::move(done)});
}

}  // namespace

DesktopNotifications::~DesktopNotifications() {
  // Without a connection there was never a watch or a subscription to remove.
  if (!bus_) return;
  if (watch_) g_bus_unwatch_name(watch_);
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

Result<GDBusConnection*> DesktopNotifications::bus() {
  std::lock_guard lock(mu_);
  // Connects once; later calls reuse the same connection.
  if (bus_) return bus_.get();
  ErrorPtr err;
  bus_ = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));  // (full)
  // bus_ stays null on failure, so the next call tries again.
  if (!bus_) return error("no session bus to reach the notification service on: " + error_text(err.get()));
  keep_running_without_bus(bus_.get());
  // The owner is asked before any call of ours goes out, so it is known before a notification of ours can
  // be signalled.
  watch_ = g_bus_watch_name_on_connection(
      bus_.get(), kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* c, const gchar* name, const gchar* owner, gpointer self) { on_owner(c, name, owner, self); },
      [](GDBusConnection* c, const gchar* name, gpointer self) { on_no_owner(c, name, self); }, this, nullptr);
  return bus_.get();
}

void DesktopNotifications::subscribe_to(const char* owner) {
  std::lock_guard lock(mu_);
  // Any earlier subscription is removed first, so at most one is active; a null owner leaves none.
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  subscription_ = 0;
  if (!owner) return;
  // Filters by the owner's name, so signals from other senders on the same path and interface do
  // not arrive.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), owner, kService, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface, const gchar* signal,
         GVariant* params, gpointer self) { on_signal(c, sender, path, iface, signal, params, self); },
      this, nullptr);
}

void DesktopNotifications::on_owner(GDBusConnection*, const char*, const char* owner, void* self) {
  static_cast<DesktopNotifications*>(self)->subscribe_to(owner);
}

void DesktopNotifications::on_no_owner(GDBusConnection*, const char*, void* self) {
  static_cast<DesktopNotifications*>(self)->subscribe_to(nullptr);
}

void DesktopNotifications::on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                     void* params_p, void* self_p) {
  auto* self = static_cast<DesktopNotifications*>(self_p);
  auto* params = static_cast<GVariant*>(params_p);
  facilities::NotificationEvents events;
  {
    std::lock_guard lock(self->mu_);
    // The handlers are copied under the lock and called without it, so a handler may call
    // set_events without deadlocking on mu_.
    events = self->events_;
  }
  // The type is checked before g_variant_get, whose format must match the value; a signal with
  // other arguments is ignored.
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

Result<GDBusConnection*> DesktopNotifications::caller() {
  auto b = bus();
  // Example: with 256 calls unanswered, the next call is refused until one replies or times out. A
  // failed bus lookup is passed through unchanged.
  if (b && waiting_->load() >= kMaxWaiting)
    return error("the notification service has not answered " + std::to_string(kMaxWaiting) + " calls yet");
  return b;
}

void DesktopNotifications::service_available(std::function<void(bool)> done) {
  auto b = caller();
  if (!b) return done(false);
  // Any reply counts as available; no bus, too many waiting calls or a failed call all give false.
  send(*b, waiting_, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
       [done = std::move(done)](GVariant* reply, const GError*) { done(reply != nullptr); });
}

void DesktopNotifications::show(const facilities::NotificationRequest& request,
                                std::function<void(Result<std::uint32_t>)> done) {
  auto b = caller();
  if (!b) return done(std::unexpected(b.error()));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions go out flattened as id, label, id, label, as the Notify actions array expects.
  for (const auto& [id, label] : request.actions) {
    g_variant_builder_add(&actions, "s", id.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Strings on the bus must be UTF-8; what a page sends is, but a lossy copy keeps GVariant from aborting.
  auto utf8 = [](const std::string& s) {
    return std::string(GCharPtr(g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()))).get());  // (full)
  };
  const std::string name = utf8(app_name_), icon = utf8(request.icon), title = utf8(request.title),
                    body = utf8(request.body);
  // Replaces-id 0 asks for a new notification, and expire timeout -1 leaves the duration to the
  // service. params is floating, so the call takes it.
  GVariant* params = g_variant_new("(susssasa{sv}i)", name.c_str(), 0u, icon.c_str(), title.c_str(), body.c_str(),
                                   &actions, &hints, -1);
  auto shown = [done = std::move(done)](GVariant* reply, const GError* err) {
    // A timeout is reported separately from other failures, which carry GLib's own message.
    if (!reply && timed_out(err)) return done(error("the notification service " + no_answer_text()));
    if (!reply) return done(error("no notification service answers on the session bus: " + error_text(err)));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    done(id);
  };
  send(*b, waiting_, "Notify", params, G_VARIANT_TYPE("(u)"), std::move(shown));
}

void DesktopNotifications::close(std::uint32_t id, std::function<void(Result<>)> done) {
  auto b = caller();
  if (!b) return done(std::unexpected(b.error()));
  // No reply type is given, so any reply counts as success.
  send(*b, waiting_, "CloseNotification", g_variant_new("(u)", id), nullptr,
       [id, done = std::move(done)](GVariant* reply, const GError* err) {
         if (reply) return done({});
         const std::string why = timed_out(err) ? "it " + no_answer_text() : error_text(err);
         done(error("the notification service did not close notification " + std::to_string(id) + ": " + why));
       });
}

void DesktopNotifications::set_events(facilities::NotificationEvents events) {
  // Under mu_, so on_signal copies either the old handlers or the new ones, never a mix.
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

}  // namespace shell::gtk
