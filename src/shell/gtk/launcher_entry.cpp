#include "shell/gtk/launcher_entry.hpp"

#include <gio/gio.h>

#include <chrono>

#include "util/diag.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
// Docks that own this name want every entry's state again when they (re)start.
constexpr const char* kDockName = "com.canonical.Unity";

GVariant* update_parameters(const std::string& app_uri, const LauncherEntryProperties& p) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(p.count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(p.count_visible));
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(p.progress));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(p.progress_visible));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(p.urgent));
  return g_variant_new("(sa{sv})", app_uri.c_str(), &props);
}

// Runs on a GLib worker: finding the bus may start dbus-launch, and connecting waits for the bus's answers.
void connect_in_thread(GTask* task, gpointer, gpointer data, GCancellable* cancel) {
  const char* wanted = static_cast<const char*>(data);
  GError* err = nullptr;
  gchar* address = *wanted ? g_strdup(wanted) : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &err);
  if (!address) return g_task_return_error(task, err);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &err);
  g_free(address);
  if (!bus) return g_task_return_error(task, err);
  g_task_return_pointer(task, bus, g_object_unref);
}

}  // namespace

struct LauncherEntry::Impl : std::enable_shared_from_this<Impl> {
  std::string app_uri, path, address;
  DockState state;
  std::optional<LauncherEntryProperties> last_sent;
  SendPacer pacer{kLauncherEntryGap};
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = nullptr;
  guint watch = 0, timer = 0;
  gulong closed_handler = 0;
  bool connecting = false, given_up = false, said = false;
  bool dock_settled = false;  // the watch has told whether a dock owns its name
  bool resend = false;        // a dock (re)started: it wants the state even if it is what went out last

  ~Impl() {
    if (cancel) {
      g_cancellable_cancel(cancel);
      g_object_unref(cancel);
    }
    drop_bus();
  }

  void drop_bus() {
    if (timer) g_source_remove(timer);
    timer = 0;
    pacer.disarmed();
    if (watch) g_bus_unwatch_name(watch);
    watch = 0;
    if (!bus) return;
    if (closed_handler) g_signal_handler_disconnect(bus, closed_handler);
    closed_handler = 0;
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
  }

  // One line at most, whatever goes wrong how often: the program works without a dock.
  void give_up(const std::string& why) {
    given_up = true;
    drop_bus();
    if (said) return;
    said = true;
    util::eprint_line("dock: " + why + "; no count or progress shows on a dock");
  }

  bool nothing_new() const {
    const auto now = launcher_entry_properties(state);
    return !resend && (last_sent ? *last_sent == now : now == LauncherEntryProperties{});
  }

  void changed() {
    if (given_up || nothing_new()) return;
    if (!bus) return connect();  // once connected, the dock watch's first word sends the state
    if (!dock_settled) return;
    const auto decision = pacer.changed(std::chrono::steady_clock::now());
    if (decision.step == SendPacer::Step::SendNow) return send();
    if (decision.step != SendPacer::Step::ArmTimer) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(decision.delay).count();
    timer = g_timeout_add(static_cast<guint>(ms), on_timer, this);
  }

  void send() {
    if (!bus || nothing_new()) return;
    const auto props = launcher_entry_properties(state);
    GError* err = nullptr;
    // Queued for the connection's own thread: the main loop does not wait for the bus.
    if (!g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), kInterface, "Update",
                                       update_parameters(app_uri, props), &err)) {
      const std::string why = err->message;
      g_error_free(err);
      return give_up("cannot send to the session bus: " + why);
    }
    last_sent = props;
    resend = false;
    pacer.sent(std::chrono::steady_clock::now());
  }

  void connect() {
    if (connecting) return;
    connecting = true;
    cancel = g_cancellable_new();
    GTask* task = g_task_new(nullptr, cancel, on_connected, new std::weak_ptr<Impl>(weak_from_this()));
    g_task_set_task_data(task, g_strdup(address.c_str()), g_free);
    g_task_run_in_thread(task, connect_in_thread);
    g_object_unref(task);
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(data));
    GError* err = nullptr;
    auto* bus = static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &err));
    auto self = weak->lock();
    if (!self) {
      if (bus) {
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
      }
      if (err) g_error_free(err);
      return;
    }
    self->connecting = false;
    g_clear_object(&self->cancel);
    if (!bus) {
      const std::string why = err->message;
      g_error_free(err);
      return self->give_up("no session bus (" + why + ")");
    }
    self->bus = bus;
    // A bus that goes away ends this entry, not the program.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    self->closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(on_closed), self.get());
    self->watch = g_bus_watch_name_on_connection(bus, kDockName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_dock_appeared,
                                                 on_dock_vanished, self.get(), nullptr);
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<Impl*>(data)->give_up("the session bus has gone");
  }

  static void on_dock_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->dock_settled = true;
    self->resend = true;
    self->changed();
  }

  // Docks that do not own the name (KDE Plasma's task manager) listen all the same.
  static void on_dock_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->dock_settled) return;
    self->dock_settled = true;
    self->changed();
  }

  static gboolean on_timer(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->timer = 0;
    self->pacer.disarmed();
    self->send();
    return G_SOURCE_REMOVE;
  }
};

LauncherEntry::LauncherEntry(std::string app_uri, std::string bus_address) : impl_(std::make_shared<Impl>()) {
  impl_->path = launcher_entry_path(app_uri);
  impl_->app_uri = std::move(app_uri);
  impl_->address = std::move(bus_address);
}

LauncherEntry::~LauncherEntry() = default;

void LauncherEntry::set_count(std::optional<std::uint32_t> count) {
  impl_->state.count = count == 0u ? std::nullopt : count;
  impl_->changed();
}

void LauncherEntry::set_progress(ProgressState state, std::optional<std::uint64_t> progress) {
  impl_->state.progress_state = state;
  if (progress) impl_->state.progress = *progress;  // no value: the bar keeps the last one, as a taskbar's does
  impl_->changed();
}

const DockState& LauncherEntry::state() const { return impl_->state; }

}  // namespace shell::gtk
