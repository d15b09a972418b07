#include "shell/gtk/launcher_entry.hpp"

#include <gio/gio.h>

#include <chrono>

#include "shell/gtk/glib_ptr.hpp"
#include "util/clock.hpp"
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
  ErrorPtr err;
  const GCharPtr address(*wanted ? g_strdup(wanted)
                                 : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, err.out()));  // (full)
  if (!address) return g_task_return_error(task, err.release());  // the task takes the error
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, err.out());  // (transfer full)
  if (!bus) return g_task_return_error(task, err.release());
  // The task holds the connection until on_connected takes it, and lets it go if nobody does.
  g_task_return_pointer(task, bus, g_object_unref);
}

}  // namespace

struct LauncherEntry::Impl : std::enable_shared_from_this<Impl> {
  std::string app_uri, path, address;
  DockState state;
  std::optional<LauncherEntryProperties> last_sent;
  SendPacer pacer{kLauncherEntryGap};
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<GCancellable> cancel;
  SignalBag bus_signals;  // "closed", whose data is this
  guint watch = 0;
  SourceId timer;
  bool connecting = false, given_up = false, said = false;
  bool dock_settled = false;  // the watch has told whether a dock owns its name
  bool resend = false;        // a dock (re)started: it wants the state even if it is what went out last

  ~Impl() {
    if (cancel) g_cancellable_cancel(cancel.get());
    cancel.reset();
    drop_bus();
  }

  void drop_bus() {
    timer.reset();
    pacer.disarmed();
    if (watch) g_bus_unwatch_name(watch);
    watch = 0;
    if (!bus) return;
    bus_signals.disconnect_all();
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
    bus.reset();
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
    const auto decision = pacer.changed(util::system_clock().steady_now());
    if (decision.step == SendPacer::Step::SendNow) return send();
    if (decision.step != SendPacer::Step::ArmTimer) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(decision.delay).count();
    timer = g_timeout_add(static_cast<guint>(ms), on_timer, this);
  }

  void send() {
    if (!bus || nothing_new()) return;
    const auto props = launcher_entry_properties(state);
    ErrorPtr err;
    // Queued for the connection's own thread: the main loop does not wait for the bus. The parameters are
    // floating: the signal takes them.
    if (!g_dbus_connection_emit_signal(bus.get(), nullptr, path.c_str(), kInterface, "Update",
                                       update_parameters(app_uri, props), err.out()))
      return give_up("cannot send to the session bus: " + std::string(err.message()));
    last_sent = props;
    resend = false;
    pacer.sent(util::system_clock().steady_now());
  }

  void connect() {
    if (connecting) return;
    connecting = true;
    cancel = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // (transfer full); running it takes a reference of its own until it has run
    const auto task = GObjectPtr<GTask>::adopt(
        g_task_new(nullptr, cancel.get(), on_connected, new std::weak_ptr<Impl>(weak_from_this())));
    g_task_set_task_data(task.get(), g_strdup(address.c_str()), g_free);  // the task frees its copy
    g_task_run_in_thread(task.get(), connect_in_thread);
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(data));
    ErrorPtr err;
    auto bus = GObjectPtr<GDBusConnection>::adopt(
        static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), err.out())));  // (transfer full)
    auto self = weak->lock();
    if (!self) {
      if (bus) g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
      return;
    }
    self->connecting = false;
    self->cancel.reset();
    if (!bus) return self->give_up("no session bus (" + std::string(err.message()) + ")");
    self->bus = std::move(bus);
    GDBusConnection* connection = self->bus.get();
    // A bus that goes away ends this entry, not the program.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    self->bus_signals.connect(connection, "closed", G_CALLBACK(on_closed), self.get());
    self->watch = g_bus_watch_name_on_connection(connection, kDockName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_dock_appeared,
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
    self->timer.ended();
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
