#include "shell/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "runtime/runtime.hpp"
#include "shell/gtk/launcher_entry.hpp"
#include "shell/gtk/status_notifier.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/gtk/x11_display_loss.hpp"
#include "shell/signals.hpp"
#include "util/diag.hpp"
#include "util/json.hpp"

namespace shell::gtk {

struct GtkBackend::Queue {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool open = true;        // false once the loop has ended: nothing would run what is posted
  bool scheduled = false;  // an idle source is on its way to drain the queue
  bool loop_started = false;
};

namespace {

using UriPtr = std::unique_ptr<GUri, FreeWith<g_uri_unref>>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, FreeWith<cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, FreeWith<cairo_destroy>>;

// What the asset server answers on our own scheme; other hosts of the scheme get nothing.
struct SchemeServer {
  std::shared_ptr<const AssetServer> assets;
  std::string host;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Internal Server Error";
  }
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* server = static_cast<const SchemeServer*>(data);
  ServedAsset served;
  served.status = 404;
  {
    const UriPtr uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
    GUri* u = uri.get();
    const bool ours = u && g_uri_get_host(u) && g_ascii_strcasecmp(g_uri_get_host(u), server->host.c_str()) == 0 &&
                      g_uri_get_port(u) == -1 && !g_uri_get_userinfo(u);
    if (ours && server->assets) served = server->assets->serve(g_uri_get_path(u));
  }

  // Each (transfer full); the stream holds the bytes and the response the stream.
  const BytesPtr body(g_bytes_new(served.body.data(), served.body.size()));
  const auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));
  const auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(served.body.size())));
  WebKitURISchemeResponse* r = response.get();
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(served.status), reason_phrase(served.status));
  if (!served.content_type.empty()) webkit_uri_scheme_response_set_content_type(r, served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served.csp) soup_message_headers_append(headers, "Content-Security-Policy", served.csp->c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);  // (transfer full): the response owns them
  webkit_uri_scheme_request_finish_with_response(request, r);
}

// The signal WebKit's JavaScript engine stops its threads with for garbage collection: SIGUSR1 unless
// JSC_SIGNAL_FOR_GC names another (the engine then also complains of that variable as an unknown option).
int page_engine_signal() {
  const char* v = std::getenv("JSC_SIGNAL_FOR_GC");
  if (!v || !*v) return SIGUSR1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return *end == '\0' && n > 0 && n <= SIGRTMAX ? static_cast<int>(n) : SIGUSR1;
}

}  // namespace

std::optional<std::string> address_space_shortage() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // Room is what is left of the limit now: a reservation that reads nothing and costs nothing tells.
  void* room = ::mmap(nullptr, kWebEngineAddressSpace, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room != MAP_FAILED) {
    ::munmap(room, kWebEngineAddressSpace);
    return std::nullopt;
  }
  return "the address space limit (ulimit -v) of " + std::to_string(limit.rlim_cur >> 20) +
         " MiB leaves too little for the web engine, which reserves about " +
         std::to_string(kWebEngineAddressSpace >> 20) +
         " MiB as it starts: raise the limit, or run without windows (VORNA_BACKEND=headless)";
}

bool on_runtime_worker() { return runtime::Runtime::current() != nullptr; }

void report_queued_failure(const std::string& what) {
  util::eprint_line("window operation queued by a runtime task failed: " + what);
}

bool separate_web_processes() {
  const char* v = std::getenv("VORNA_WEBVIEW_PROCESSES");
  return v && std::string_view(v) == "separate";
}

namespace {

std::string data_folder(const char* base, const std::string& identifier) {
  return (std::filesystem::path(base) / (identifier.empty() ? std::string("vorna") : identifier) / "webview").string();
}

class GtkWindowHandle final : public WindowBackend {
 public:
  GtkWindowHandle(std::weak_ptr<GtkBackend> backend, std::shared_ptr<WebWindow> window)
      : backend_(std::move(backend)), window_(std::move(window)) {}
  ~GtkWindowHandle() override { destroy(); }

  Result<> show() override {
    return act([](WebWindow& w) { return w.show(); });
  }
  Result<> hide() override {
    return act([](WebWindow& w) { return w.hide(); });
  }
  Result<> minimize() override {
    return act([](WebWindow& w) { return w.minimize(); });
  }
  Result<> unminimize() override {
    return act([](WebWindow& w) { return w.unminimize(); });
  }
  Result<> toggle_maximize() override {
    return act([](WebWindow& w) { return w.toggle_maximize(); });
  }
  Result<> set_focus() override {
    return act([](WebWindow& w) { return w.set_focus(); });
  }
  Result<> start_dragging() override {
    return act([](WebWindow& w) { return w.start_dragging(); });
  }
  Result<bool> is_visible() override {
    return ask<bool>([](WebWindow& w) -> Result<bool> { return w.is_visible(); });
  }
  Result<bool> is_minimized() override {
    return ask<bool>([](WebWindow& w) -> Result<bool> { return w.is_minimized(); });
  }
  Result<> set_progress_bar(ProgressState state, std::optional<std::uint64_t> progress) override {
    return act([=, backend = backend_](WebWindow& w) -> Result<> {
      w.set_progress(state, progress);
      if (auto b = backend.lock()) b->launcher_entry().set_progress(state, progress);
      return {};
    });
  }
  Result<> set_badge_count(std::optional<std::uint32_t> count) override {
    return act([=, backend = backend_](WebWindow&) -> Result<> {
      if (auto b = backend.lock()) b->launcher_entry().set_count(count);
      return {};
    });
  }
  Result<> set_title(const std::string& title) override {
    return act([title](WebWindow& w) -> Result<> {
      w.set_title(title);
      return {};
    });
  }
  // ---- the window and webview facilities
  Result<WindowFacts> facts() override {
    return ask<WindowFacts>([](WebWindow& w) -> Result<WindowFacts> { return w.facts(); });
  }
  Result<Monitors> monitors() override {
    return ask<Monitors>([](WebWindow& w) -> Result<Monitors> { return w.monitors(); });
  }
  Result<PhysicalPosition> cursor_position() override {
    return ask<PhysicalPosition>([](WebWindow& w) { return w.cursor_position(); });
  }
  Result<> center() override {
    return act([](WebWindow& w) { return w.center(); });
  }
  Result<> toggle_devtools() override {
    return act([](WebWindow& w) { return w.toggle_devtools(); });
  }
  // ---- end of the window and webview facilities
  void deliver_event(const std::string& name, const Json& payload) override {
    (void)act([&](WebWindow& w) -> Result<> {
      w.deliver_event(name, payload);
      return {};
    });
  }
  void destroy() override {
    auto backend = backend_.lock();
    if (!backend || !window_) return;
    // GTK objects go on the main loop, or after it on the thread that ran it. A handle let go on another
    // thread once the loop has ended leaves its window to the process's end rather than touch GTK there.
    auto window = std::move(window_);
    if (backend->on_gtk_thread()) window->destroy();
    else if (backend->running()) backend->post([window] { window->destroy(); });
    else new std::shared_ptr<WebWindow>(std::move(window));  // kept, never destroyed off the GTK thread
  }

 private:
  template <class T>
  Result<T> ask(std::function<Result<T>(WebWindow&)> f) {
    auto backend = backend_.lock();
    if (!backend) return error("the desktop backend has ended");
    std::shared_ptr<WebWindow> window = window_;
    if (!window) return error("the window has been destroyed");
    return backend->on_main<T>([window, f = std::move(f)]() -> Result<T> {
      if (window->destroyed()) return error("window " + window->label() + " has been destroyed");
      return f(*window);
    });
  }
  Result<> act(std::function<Result<>(WebWindow&)> f) { return ask<void>(std::move(f)); }

  std::weak_ptr<GtkBackend> backend_;
  std::shared_ptr<WebWindow> window_;
};

}  // namespace

// A tray icon on the main loop: its item once a connection has been opened for it, and until then what the
// page sets, for the item to start with.
struct TrayState {
  TraySpec spec;
  TrayCallbacks callbacks;
  std::string item_id, title;
  std::unique_ptr<StatusNotifierItem> item;  // none while connecting, or without a session bus
  GObjectPtr<GCancellable> connecting;
  SourceId limit_source;
  ~TrayState() { stop_connecting(); }
  void stop_connecting() {
    limit_source.reset();
    if (connecting) g_cancellable_cancel(connecting.get());
    connecting.reset();
  }
};

namespace {

class GtkTray final : public TrayBackend {
 public:
  GtkTray(std::weak_ptr<GtkBackend> backend, std::shared_ptr<TrayState> state)
      : backend_(std::move(backend)), state_(std::move(state)) {}
  ~GtkTray() override {
    auto backend = backend_.lock();
    if (state_ && backend && backend->running() && !backend->on_main_thread())
      backend->post([state = std::move(state_)] {});  // its GObjects go on the main loop
  }
  Result<> set_tooltip(const std::optional<std::string>& tooltip) override {
    return on_item([tooltip](TrayState& t) {
      if (t.item) t.item->set_tooltip(tooltip);
      else t.spec.tooltip = tooltip;
    });
  }
  Result<> set_icon(const std::optional<Image>& icon) override {
    return on_item([icon](TrayState& t) {
      if (t.item) t.item->set_icon(icon);
      else t.spec.icon = icon;
    });
  }
  Result<> set_menu(const std::vector<MenuItemSpec>& menu) override {
    return on_item([menu](TrayState& t) {
      if (t.item) t.item->set_menu(menu);
      else t.spec.menu = menu;
    });
  }
  Result<> set_title(const std::optional<std::string>& title) override {
    return on_item([title](TrayState& t) {
      if (t.item) t.item->set_title(title);
      else t.spec.title = title;
    });
  }
  Result<> set_visible(bool visible) override {
    return on_item([visible](TrayState& t) {
      if (t.item) t.item->set_visible(visible);
      else t.spec.visible = visible;
    });
  }
  // The host decides what a left click opens; our item answers Activate either way (ItemIsMenu stays false),
  // so the setting is kept by the shell's tray entry alone.
  Result<> set_menu_on_left_click(bool) override { return {}; }

 private:
  Result<> on_item(std::function<void(TrayState&)> f) {
    auto backend = backend_.lock();
    if (!backend) return error("the desktop backend has ended");
    return backend->on_main<void>([state = state_, f = std::move(f)]() -> Result<> {
      if (state) f(*state);
      return {};
    });
  }

  std::weak_ptr<GtkBackend> backend_;
  std::shared_ptr<TrayState> state_;
};

// How long a tray icon's connection may take to open; a bus that does not answer (stopped, overloaded) costs
// the icon, never the main loop.
constexpr unsigned kTrayConnectMs = 3000;

void publish_tray(TrayState& state, GDBusConnection* bus, bool own) {
  auto item = StatusNotifierItem::publish(bus, state.spec, state.item_id, state.title, state.callbacks, own);
  if (item) state.item = std::move(*item);
  else util::eprint_line("tray: " + state.spec.id + ": " + item.error());
}

struct TrayConnecting {
  std::weak_ptr<TrayState> state;
  std::weak_ptr<GtkBackend> backend;
};

}  // namespace

namespace {

// The backend whose loop runs now; the display's loss reaches its hooks through it. GTK thread only.
GtkBackend* g_running = nullptr;

void on_display_lost() {
  if (g_running) g_running->end_now();
}

}  // namespace

void GtkBackend::end_now() {
  if (hooks_.ending) hooks_.ending();
}

Result<std::shared_ptr<GtkBackend>> GtkBackend::open() {
  if (!gtk_init_check(nullptr, nullptr)) return error("no display could be opened");
  watch_display_loss(on_display_lost);
  std::shared_ptr<GtkBackend> backend(new GtkBackend());
  backend->queue_ = std::make_shared<Queue>();
  backend->loop_thread_ = std::this_thread::get_id();
  return backend;
}

GtkBackend::~GtkBackend() {
  if (bus_connecting_) g_cancellable_cancel(bus_connecting_.get());
  // In this order, before the notifications and the shortcuts go.
  bus_connecting_.reset();
  bus_.reset();
  web_context_.reset();
  loop_.reset();
}

bool GtkBackend::on_main_thread() const { return running_ && std::this_thread::get_id() == loop_thread_; }

int GtkBackend::drain(void* data) {
  auto& queue = **static_cast<std::shared_ptr<Queue>*>(data);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(queue.mu);
    tasks.swap(queue.tasks);
    queue.scheduled = false;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      util::eprint_line(std::string("main-loop task failed: ") + e.what());
    }
    task = nullptr;  // what it captured goes now, on this thread
  }
  return G_SOURCE_REMOVE;
}

void GtkBackend::schedule_locked() {
  if (queue_->scheduled || !queue_->loop_started) return;
  queue_->scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<Queue>(queue_),
                  [](void* p) { delete static_cast<std::shared_ptr<Queue>*>(p); });
}

void GtkBackend::post(std::function<void()> task) {
  std::lock_guard lock(queue_->mu);
  if (!queue_->open) return;
  queue_->tasks.push_back(std::move(task));
  schedule_locked();
}

int GtkBackend::run(CoreHooks hooks) {
  hooks_ = std::move(hooks);
  if (hooks_.context && !hooks_.context->product_name.empty())
    notifications_.set_app_name(hooks_.context->product_name);
  if (hooks_.context && !hooks_.context->identifier.empty()) {
    // WM_CLASS, read as each window is made: the desktop entry's StartupWMClass names it, so that a dock ties
    // the windows to the entry whatever name the program was started by.
    const std::string wm_class = window_class(hooks_.context->identifier);
    g_set_prgname(wm_class.c_str());
    gdk_set_program_class(wm_class.c_str());
  }
  loop_thread_ = std::this_thread::get_id();
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  {
    std::lock_guard lock(queue_->mu);
    // Ready comes before anything posted while the application was being built.
    queue_->tasks.push_front([this] {
      if (hooks_.ready) hooks_.ready();
    });
    queue_->loop_started = true;
    schedule_locked();
  }
  connect_session_bus();
  running_ = true;
  g_running = this;
  g_main_loop_run(loop_.get());
  g_running = nullptr;
  running_ = false;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mu);
    queue_->open = false;
    dropped.swap(queue_->tasks);
  }
  dropped.clear();
  launcher_entry_.reset();  // on the GTK thread; its connection goes, and docks drop the entry with it
  hooks_ = {};              // they point back into the core
  return exit_code_;
}

// The process's shared connection ends the process (SIGTERM to itself) when the bus goes away, unless told
// otherwise; so it is opened here, without waiting, and told. The tray falls back on it; the notifications use
// it too (a connection they open themselves is the same one).
void GtkBackend::connect_session_bus() {
  if (bus_ || bus_connecting_) return;
  bus_connecting_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  g_bus_get(
      G_BUS_TYPE_SESSION, bus_connecting_.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<GtkBackend>> weak(static_cast<std::weak_ptr<GtkBackend>*>(data));
        ErrorPtr err;  // without a bus the tray says so itself
        auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, err.out()));  // (transfer full)
        if (bus) keep_running_without_bus(bus.get());
        auto backend = weak->lock();
        if (!backend) return;
        backend->bus_connecting_.reset();
        if (!backend->bus_) backend->bus_ = std::move(bus);
      },
      new std::weak_ptr<GtkBackend>(weak_from_this()));
}

void keep_running_without_bus(GDBusConnection* bus) {
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (g_object_get_data(G_OBJECT(bus), "vorna-watched")) return;
  g_object_set_data(G_OBJECT(bus), "vorna-watched", GINT_TO_POINTER(1));
  g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError* err, gpointer) {
                     util::eprint_line(std::string("the session bus has gone") +
                                       (err ? std::string(" (") + err->message + ")" : "") +
                                       "; the program goes on without its tray icon and notifications");
                   }),
                   nullptr);
}

void GtkBackend::quit(int code) {
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_.get());
}

WebKitWebContext* GtkBackend::web_context(const Context& context) {
  if (web_context_) return web_context_.get();
  // The pages' storage (the quick-dump notes among it) lives in the user's data folder, per application.
  const std::string data = data_folder(g_get_user_data_dir(), context.identifier);
  const std::string cache = data_folder(g_get_user_cache_dir(), context.identifier);
  // WebKit's JavaScript engine starts here and takes its signal (shell/signals.hpp).
  lend_exit_signal(page_engine_signal(), [&] {
    // Both (transfer full); the context holds the manager.
    const auto data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    web_context_ =
        GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  });
  // Our pages come from memory, so WebKit's caches of pages and resources only cost memory.
  if (!separate_web_processes())
    webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!context.webview_scheme.empty()) {
    webkit_web_context_register_uri_scheme(web_context_.get(), context.webview_scheme.c_str(), serve_request,
                                           new SchemeServer{context.assets, context.webview_host},
                                           [](gpointer p) { delete static_cast<SchemeServer*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, context.webview_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context.webview_scheme.c_str());
  }
  return web_context_.get();
}

Result<std::unique_ptr<WindowBackend>> GtkBackend::create_window(const WindowSpec& spec) {
  if (!hooks_.context) return error("the desktop backend creates windows only while it runs");
  const Context& context = *hooks_.context;
  if (context.webview_scheme.empty() || context.webview_host.empty() || !context.assets)
    return error("the application has no content of its own to show");
  // Every window shares the first one's web process (one process tree instead of one per window), unless
  // VORNA_WEBVIEW_PROCESSES=separate asks for the old way (the memory bench compares the two).
  std::shared_ptr<WebWindow> lead;
  if (!separate_web_processes()) {
    std::lock_guard lock(windows_mu_);
    for (const auto& [label, weak] : windows_)
      if (auto w = weak.lock(); w && !w->destroyed()) {
        lead = std::move(w);
        break;
      }
  }
  auto made = WebWindow::create(weak_from_this(), spec, context, web_context(context), page_scripts_, lead);
  if (!made) return std::unexpected(made.error());
  {
    std::lock_guard lock(windows_mu_);
    windows_[spec.label] = *made;
  }
  return std::make_unique<GtkWindowHandle>(weak_from_this(), std::move(*made));
}

LauncherEntry& GtkBackend::launcher_entry() {
  if (!launcher_entry_) {
    const std::string identifier = hooks_.context ? hooks_.context->identifier : std::string();
    launcher_entry_ = std::make_unique<LauncherEntry>(
        launcher_entry_uri(desktop_entry_name(identifier.empty() ? std::string("vorna") : identifier)));
  }
  return *launcher_entry_;
}

Result<> GtkBackend::validate_menu_item(const MenuItemSpec&) { return {}; }

Result<> GtkBackend::validate_menu(const std::vector<MenuItemSpec>&) { return {}; }

void GtkBackend::tray_connection_failed(const std::shared_ptr<TrayState>& state, const std::string& why) {
  if (bus_) {
    util::eprint_line("tray: no connection of its own for " + state->spec.id + ", sharing one: " + why);
    return publish_tray(*state, bus_.get(), false);
  }
  // The application works without a tray; the user just has no icon to click.
  util::eprint_line("tray: no session bus, so no tray icon is shown: " + why);
}

Result<std::unique_ptr<TrayBackend>> GtkBackend::create_tray(const TraySpec& spec) {
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  auto state = std::make_shared<TrayState>();
  state->spec = spec;
  state->callbacks.icon_event = [weak](const TrayIconEvent& event) {
    if (auto b = weak.lock())
      b->post([weak, event] {
        auto backend = weak.lock();
        if (backend && backend->hooks_.tray_icon_event) backend->hooks_.tray_icon_event(event);
      });
  };
  state->callbacks.menu_event = [weak, tray = spec.id](const std::string& item) {
    if (auto b = weak.lock())
      b->post([weak, tray, item] {
        auto backend = weak.lock();
        if (backend && backend->hooks_.menu_event) backend->hooks_.menu_event(tray, MenuEvent{item});
      });
  };
  state->item_id =
      (hooks_.context && !hooks_.context->identifier.empty() ? hooks_.context->identifier : "vorna") + "-" + spec.id;
  state->title = hooks_.context ? hooks_.context->product_name : std::string();

  // Each icon on a connection of its own, so that taking one away is seen by every watcher. It is opened
  // without waiting: the icon appears once the bus has answered, with what was set meanwhile.
  ErrorPtr err;
  const GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));  // (full)
  if (!address) {
    tray_connection_failed(state, err.message("no address"));
    return std::make_unique<GtkTray>(weak, std::move(state));
  }
  state->connecting = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  g_dbus_connection_new_for_address(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, state->connecting.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<TrayConnecting> connecting(static_cast<TrayConnecting*>(data));
        ErrorPtr err;
        const auto bus = GObjectPtr<GDBusConnection>::adopt(
            g_dbus_connection_new_for_address_finish(result, err.out()));  // (transfer full)
        auto state = connecting->state.lock();
        auto backend = connecting->backend.lock();
        if (!state || !backend) {
          if (bus) g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
          return;
        }
        const bool timed_out = state->connecting && !state->limit_source;
        state->stop_connecting();
        // The item takes a reference of its own.
        if (bus) return publish_tray(*state, bus.get(), true);
        const std::string why = err.message();
        // Publishing on the shared connection would wait for the same bus, on the main loop.
        if (timed_out)
          util::eprint_line("tray: no tray icon is shown for " + state->spec.id +
                            ": the session bus did not answer "
                            "within " +
                            std::to_string(kTrayConnectMs / 1000) + " s");
        else backend->tray_connection_failed(state, why);
      },
      new TrayConnecting{state, weak});
  state->limit_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kTrayConnectMs,
      [](gpointer data) -> gboolean {
        if (auto state = static_cast<std::weak_ptr<TrayState>*>(data)->lock()) {
          state->limit_source.ended();  // the answer that follows is the cancellation
          g_cancellable_cancel(state->connecting.get());
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<TrayState>(state), [](gpointer p) { delete static_cast<std::weak_ptr<TrayState>*>(p); });
  return std::make_unique<GtkTray>(weak, std::move(state));
}

// ---- driving it

std::shared_ptr<WebWindow> GtkBackend::find(const std::string& label) const {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  auto w = it->second.lock();
  return w && !w->destroyed() ? w : nullptr;
}

void GtkBackend::add_page_script(std::string script) {
  auto add = [this, script] {
    page_scripts_.push_back(script);
    std::lock_guard lock(windows_mu_);
    for (auto& [label, weak] : windows_)
      if (auto w = weak.lock(); w && !w->destroyed()) w->add_page_script(script);
  };
  if (running_ && !on_main_thread())
    (void)on_main<void>([add]() -> Result<> {
      add();
      return {};
    });
  else add();
}

std::future<Result<Json>> GtkBackend::evaluate(const std::string& label, std::string body) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  post([this, label, body = std::move(body), answer = Answer<Json>(promise)]() mutable {
    auto w = find(label);
    if (!w) return answer.set(error("no window " + label));
    auto* holder = new Answer<Json>(std::move(answer));
    webkit_web_view_call_async_javascript_function(
        w->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Answer<Json>> answer(static_cast<Answer<Json>*>(data));
          ErrorPtr err;
          const auto value = GObjectPtr<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, err.out()));  // (transfer full)
          if (!value) return answer->set(error(err.message()));
          Result<Json> out = Json(nullptr);
          if (!jsc_value_is_undefined(value.get())) {
            if (const GCharPtr text{jsc_value_to_json(value.get(), 0)}) {  // (transfer full)
              Json parsed = Json::parse(text.get(), nullptr, false);
              out = parsed.is_discarded() ? Result<Json>(error("the value is not JSON")) : Result<Json>(parsed);
            } else {
              out = error("the value has no JSON form");
            }
          }
          answer->set(std::move(out));
        },
        holder);
  });
  return future;
}

Result<> GtkBackend::load_html(const std::string& label, std::string html, std::string base_uri) {
  return on_main<void>([this, label, html = std::move(html), base_uri = std::move(base_uri)]() -> Result<> {
    auto w = find(label);
    if (!w) return error("no window " + label);
    webkit_web_view_load_html(w->view(), html.c_str(), base_uri.c_str());
    return {};
  });
}

Result<> GtkBackend::request_close(const std::string& label) {
  return on_main<void>([this, label]() -> Result<> {
    auto w = find(label);
    if (!w) return error("no window " + label);
    gtk_window_close(w->gtk_window());
    return {};
  });
}

Result<WindowSnapshot> GtkBackend::window(const std::string& label) {
  return on_main<WindowSnapshot>([this, label]() -> Result<WindowSnapshot> {
    auto w = find(label);
    if (!w) return error("no window " + label);
    return w->snapshot();
  });
}

namespace {

// A picture of the screen put together from the windows' own snapshots, as they come in.
struct Screenshot {
  Answer<void> answer;
  std::filesystem::path png;
  GdkRectangle screen{};
  std::vector<std::pair<int, int>> places;  // each window's top left corner on the screen
  std::vector<SurfacePtr> pieces;           // its snapshot, in stacking order
  std::size_t pending = 0;

  void finish() {
    const SurfacePtr canvas(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, screen.width, screen.height));
    {
      const CairoPtr cr(cairo_create(canvas.get()));
      cairo_set_source_rgb(cr.get(), 0.18, 0.2, 0.24);  // the desktop behind the windows
      cairo_paint(cr.get());
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i]) continue;
        cairo_set_source_surface(cr.get(), pieces[i].get(), places[i].first - screen.x, places[i].second - screen.y);
        cairo_paint(cr.get());
        pieces[i].reset();
      }
    }
    const auto status = cairo_surface_write_to_png(canvas.get(), png.c_str());
    answer.set(status == CAIRO_STATUS_SUCCESS ? Result<>() : error(cairo_status_to_string(status)));
  }
};

struct SnapshotAsk {
  std::shared_ptr<Screenshot> shot;
  std::size_t index;
};

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotAsk> ask(static_cast<SnapshotAsk*>(data));
  ask->shot->pieces[ask->index].reset(
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr));  // (transfer full)
  if (--ask->shot->pending == 0) ask->shot->finish();
}

}  // namespace

std::future<Result<>> GtkBackend::save_screenshot(std::filesystem::path png) {
  auto promise = std::make_shared<std::promise<Result<>>>();
  auto future = promise->get_future();
  post([this, png = std::move(png), answer = Answer<void>(promise)]() mutable {
    auto shot = std::make_shared<Screenshot>(Screenshot{std::move(answer), std::move(png), {}, {}, {}, 0});
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return shot->answer.set(error("the display has no monitor"));
    gdk_monitor_get_geometry(monitor, &shot->screen);
    std::vector<std::shared_ptr<WebWindow>> shown;
    {
      std::lock_guard lock(windows_mu_);
      for (auto& [label, weak] : windows_)
        if (auto w = weak.lock(); w && !w->destroyed() && w->is_visible()) shown.push_back(w);
    }
    // Windows that stay above the others are drawn last.
    std::stable_partition(shown.begin(), shown.end(), [](const auto& w) { return !w->snapshot().keep_above; });
    if (shown.empty()) return shot->finish();
    shot->pending = shown.size();
    shot->pieces.resize(shown.size());
    for (const auto& w : shown) {
      const auto s = w->snapshot();
      shot->places.emplace_back(s.x, s.y);
    }
    for (std::size_t i = 0; i < shown.size(); ++i)
      webkit_web_view_get_snapshot(shown[i]->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                   nullptr, on_snapshot, new SnapshotAsk{shot, i});
  });
  return future;
}

}  // namespace shell::gtk
