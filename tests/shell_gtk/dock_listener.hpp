#pragma once
// The dock's side of the launcher-entry convention on the test's bus: a connection of its own that records
// every Update signal, and can take the name docks own (com.canonical.Unity) as a dock that starts late does.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus_connection.hpp"
#include "shell/launcher_entry.hpp"

namespace desktoptest {

class DockListener {
 public:
  struct Update {
    std::string sender, path, app_uri;
    shell::LauncherEntryProperties props;
    std::size_t keys = 0;
  };

  // Signals are handed to the default main context: the loop that runs it must be running.
  explicit DockListener(const std::string& address) {
    bus_ = connect_to_bus(address);
    if (!bus_) return;
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    subscription_ =
        g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // The match rule is in place once the bus has answered a call made after it.
    GVariant* r =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  ~DockListener() {
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // What a dock that (re)starts does: owning the name tells every entry to send its state again.
  bool take_dock_name() {
    GVariant* r =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "com.canonical.Unity", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    return reply == 1;
  }

  std::vector<Update> updates(const std::string& app_uri) const {
    std::lock_guard lock(mu_);
    std::vector<Update> out;
    for (const auto& u : updates_)
      if (u.app_uri == app_uri) out.push_back(u);
    return out;
  }
  std::optional<Update> last(const std::string& app_uri) const {
    auto all = updates(app_uri);
    if (all.empty()) return std::nullopt;
    return all.back();
  }

 private:
  static void on_signal(GDBusConnection*, const char* sender, const char* path, const char*, const char*,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<DockListener*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv})"))) return;
    Update u;
    u.sender = sender ? sender : "";
    u.path = path ? path : "";
    const char* uri = nullptr;
    GVariant* props = nullptr;
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    u.app_uri = uri;
    u.keys = g_variant_n_children(props);
    gint64 count = 0;
    gboolean flag = FALSE;
    double progress = 0;
    if (g_variant_lookup(props, "count", "x", &count)) u.props.count = count;
    if (g_variant_lookup(props, "count-visible", "b", &flag)) u.props.count_visible = flag;
    if (g_variant_lookup(props, "progress", "d", &progress)) u.props.progress = progress;
    if (g_variant_lookup(props, "progress-visible", "b", &flag)) u.props.progress_visible = flag;
    if (g_variant_lookup(props, "urgent", "b", &flag)) u.props.urgent = flag;
    g_variant_unref(props);
    std::lock_guard lock(self->mu_);
    self->updates_.push_back(std::move(u));
  }

  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  mutable std::mutex mu_;
  std::vector<Update> updates_;
};

}  // namespace desktoptest
