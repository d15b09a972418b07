#include "shell/app.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>

#include "shell/core_commands.hpp"
#include "shell/event_name.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/signals.hpp"
#include "util/diag.hpp"
#include "util/json.hpp"

namespace shell {

namespace detail {

void missing_state(const char* type_name) {
  util::fatal(std::string("state not managed for type ") + type_name +
              "; register it with Builder::manage before building the application");
}

struct WindowEntry {
  std::string label;
  std::unique_ptr<WindowBackend> impl;
  std::atomic<bool> destroyed{false};
};

struct TrayEntry {
  TraySpec spec;
  std::unique_ptr<TrayBackend> impl;
  MenuEventHandler on_menu;
  TrayIconHandler on_icon;
};

struct Listener {
  std::uint64_t id;
  std::string event;
  EventHandler handler;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  std::shared_ptr<Backend> backend;
  Context context;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;  // fixed once built
  std::vector<Facility> facilities;                                   // the program's, in registration order
  std::vector<Facility> core_facilities;                              // the shell's own; asked after the program's
  std::map<std::string, Json, std::less<>> facility_settings;
  SetupHook setup;
  Dispatcher dispatcher;
  std::vector<std::string> args;
  RunEventCallback on_run_event;

  std::mutex mu;  // guards the three tables below
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<TrayEntry>, std::less<>> trays;
  std::vector<Listener> listeners;
  std::uint64_t next_listener_id = 1;

  bool ready = false;       // main thread only
  bool exiting = false;     // main thread only
  bool requesting = false;  // the exit request's steps are running (main thread only)

  App app() { return App(shared_from_this()); }

  void dispatch(const RunEvent& event) {
    if (!on_run_event) return;
    try {
      on_run_event(app(), event);
    } catch (const std::exception& e) {
      util::eprint_line(std::string("run-event callback failed: ") + e.what());
    }
  }

  void on_ready() {
    for (const auto& spec : context.windows) {
      if (!spec.create) continue;
      auto made = backend->create_window(spec);
      if (!made) util::fatal("failed to create window " + spec.label + ": " + made.error());
      auto entry = std::make_shared<WindowEntry>();
      entry->label = spec.label;
      entry->impl = std::move(*made);
      std::lock_guard lock(mu);
      windows[spec.label] = std::move(entry);
    }
    if (setup) {
      App handle = app();
      Result<> r;
      try {
        r = setup(handle);
      } catch (const std::exception& e) {
        r = error(e.what());
      }
      if (!r) util::fatal("error while running setup hook: " + r.error());
    }
    ready = true;
    dispatch(ReadyEvent{});
  }

  void request_exit(std::optional<int> code) {
    if (exiting || requesting) return;
    auto prevented = std::make_shared<bool>(false);
    requesting = true;
    dispatch(ExitRequestedEvent{code, Prevention(prevented)});
    requesting = false;
    if (*prevented) return;
    exiting = true;
    dispatch(ExitEvent{});
    App handle = app();
    for (const auto& f : facilities) {
      if (!f.exit) continue;
      try {
        f.exit(handle);
      } catch (const std::exception& e) {
        util::eprint_line("facility " + f.name + " failed at exit: " + e.what());
      }
    }
    util::flush_std_streams();
    backend->quit(code.value_or(0));
  }

  // The facilities' exit hooks are left out: they may need the display that has gone (key grabs), and a
  // restart could not show a window.
  void end_now() {
    if (exiting || requesting) return;
    exiting = true;
    dispatch(ExitRequestedEvent{std::nullopt, Prevention(std::make_shared<bool>(false))});
    dispatch(ExitEvent{});
    util::flush_std_streams();
  }

  void close_requested(const std::string& label) {
    std::shared_ptr<WindowEntry> entry;
    {
      std::lock_guard lock(mu);
      auto it = windows.find(label);
      if (it == windows.end()) return;
      entry = it->second;
    }
    auto prevented = std::make_shared<bool>(false);
    dispatch(WindowRunEvent{label, WindowEventKind::CloseRequested, Prevention(prevented)});
    if (*prevented) return;
    bool none_left = false;
    {
      std::lock_guard lock(mu);
      windows.erase(label);
      none_left = windows.empty();
    }
    entry->destroyed = true;
    entry->impl->destroy();
    dispatch(WindowRunEvent{label, WindowEventKind::Destroyed, std::nullopt});
    if (none_left) request_exit(std::nullopt);
  }

  void deliver(const std::optional<std::string>& target, const std::string& name, const Json& payload) {
    std::vector<std::shared_ptr<WindowEntry>> targets;
    std::vector<EventHandler> handlers;
    {
      std::lock_guard lock(mu);
      for (const auto& [label, w] : windows)
        if (!target || *target == label) targets.push_back(w);
      if (!target)
        for (const auto& l : listeners)
          if (l.event == name) handlers.push_back(l.handler);
    }
    for (const auto& w : targets) w->impl->deliver_event(name, payload);
    for (const auto& h : handlers) {
      try {
        h(payload);
      } catch (const std::exception& e) {
        util::eprint_line(std::string("event listener failed: ") + e.what());
      }
    }
  }

  void tray_icon_event(const TrayIconEvent& event) {
    auto tray = find_tray(event.id);
    if (tray && tray->on_icon) tray->on_icon(app(), event);
  }

  void menu_event(const std::string& tray_id, const MenuEvent& event) {
    auto tray = find_tray(tray_id);
    if (tray && tray->on_menu) tray->on_menu(app(), event);
  }

  std::shared_ptr<TrayEntry> find_tray(std::string_view id) {
    std::lock_guard lock(mu);
    auto it = trays.find(id);
    return it == trays.end() ? nullptr : it->second;
  }

  void handle_invoke(Invoke call, Resolver resolver) {
    // Before admission, facilities and the dispatcher: nothing below may copy or dump a body that is too deep.
    if (auto refusal = body_refusal(call)) {
      resolver.reject(std::move(*refusal));
      return;
    }
    const std::string& name = call.name;
    App handle = app();
    try {
      if (name.starts_with("plugin:")) {
        if (!call.local_origin || !context.admission || !context.admission->allows_builtin(call)) {
          resolver.reject(not_allowed_message(name));
          return;
        }
        std::string_view rest = std::string_view(name).substr(7);
        auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
          std::string_view fac = rest.substr(0, bar), command = rest.substr(bar + 1);
          for (const auto* list : {&facilities, &core_facilities})
            for (const auto& f : *list)
              if (f.name == fac && f.handle && f.handle(command, call, resolver, handle)) return;
        }
        // Admitted, but nothing here carries it out.
        resolver.reject(not_available_message(name));
        return;
      }
      if (!call.local_origin) {
        resolver.reject(not_allowed_message(name));
        return;
      }
      if (dispatcher && dispatcher(call, resolver, handle)) return;
      resolver.reject(not_found_message(name));
    } catch (const std::exception& e) {
      resolver.reject(e.what());
    }
  }

  CoreHooks hooks() {
    std::weak_ptr<AppCore> weak = shared_from_this();
    auto with = [weak](auto f) {
      return [weak, f](auto&&... a) {
        if (auto core = weak.lock()) f(*core, std::forward<decltype(a)>(a)...);
      };
    };
    CoreHooks h;
    h.context = &context;
    h.ready = with([](AppCore& c) { c.on_ready(); });
    h.close_requested = with([](AppCore& c, const std::string& label) { c.close_requested(label); });
    h.invoke = with([](AppCore& c, Invoke call, Resolver r) { c.handle_invoke(std::move(call), std::move(r)); });
    h.tray_icon_event = with([](AppCore& c, const TrayIconEvent& e) { c.tray_icon_event(e); });
    h.menu_event = with([](AppCore& c, const std::string& id, const MenuEvent& e) { c.menu_event(id, e); });
    h.exit_requested = with([](AppCore& c) { c.request_exit(std::nullopt); });
    h.ending = with([](AppCore& c) { c.end_now(); });
    return h;
  }
};

}  // namespace detail

namespace {
Result<> destroyed_error(const std::string& label) { return error("window " + label + " has been destroyed"); }
}  // namespace

// ---- Window

Window::Window(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::WindowEntry> entry)
    : core_(core), entry_(std::move(entry)) {}

const std::string& Window::label() const { return entry_->label; }

#define VORNA_WINDOW_OP(ret, name, params, args)                                     \
  Result<ret> Window::name params const {                                            \
    if (entry_->destroyed) return std::unexpected(destroyed_error(label()).error()); \
    return entry_->impl->name args;                                                  \
  }
VORNA_WINDOW_OP(void, show, (), ())
VORNA_WINDOW_OP(void, hide, (), ())
VORNA_WINDOW_OP(void, minimize, (), ())
VORNA_WINDOW_OP(void, unminimize, (), ())
VORNA_WINDOW_OP(void, toggle_maximize, (), ())
VORNA_WINDOW_OP(void, set_focus, (), ())
VORNA_WINDOW_OP(void, start_dragging, (), ())
VORNA_WINDOW_OP(bool, is_visible, (), ())
VORNA_WINDOW_OP(bool, is_minimized, (), ())
VORNA_WINDOW_OP(void, set_progress_bar, (ProgressState state, std::optional<std::uint64_t> progress), (state, progress))
VORNA_WINDOW_OP(void, set_badge_count, (std::optional<std::uint32_t> count), (count))
VORNA_WINDOW_OP(void, set_title, (const std::string& title), (title))
// ---- the window and webview facilities
VORNA_WINDOW_OP(WindowFacts, facts, (), ())
VORNA_WINDOW_OP(Monitors, monitors, (), ())
VORNA_WINDOW_OP(PhysicalPosition, cursor_position, (), ())
VORNA_WINDOW_OP(void, center, (), ())
VORNA_WINDOW_OP(void, toggle_devtools, (), ())
// ---- end of the window and webview facilities
#undef VORNA_WINDOW_OP

Result<> Window::close() const {
  if (entry_->destroyed) return destroyed_error(label());
  auto core = core_.lock();
  if (!core) return error("the application has ended");
  std::weak_ptr<detail::AppCore> weak = core;
  std::string label = entry_->label;
  core->backend->post([weak, label] {
    if (auto c = weak.lock()) c->close_requested(label);
  });
  return {};
}

// ---- Tray

Result<MenuItem> MenuItem::create(const App& app, std::string id, std::string text, bool enabled) {
  MenuItemSpec spec;
  spec.id = std::move(id);
  spec.text = std::move(text);
  spec.enabled = enabled;
  if (auto r = app.core_->backend->validate_menu_item(spec); !r) return std::unexpected(r.error());
  return MenuItem(std::move(spec));
}

Result<Menu> Menu::create(const App& app, const std::vector<MenuItem>& items) {
  std::vector<MenuItemSpec> specs;
  for (const auto& i : items) specs.push_back(i.spec());
  if (auto r = app.core_->backend->validate_menu(specs); !r) return std::unexpected(r.error());
  return Menu(std::move(specs));
}

const std::string& TrayIcon::id() const { return entry_->spec.id; }

Result<> TrayIcon::set_tooltip(const std::optional<std::string>& tooltip) const {
  if (!entry_->impl) return error("the tray icon " + id() + " has been removed");
  auto r = entry_->impl->set_tooltip(tooltip);
  if (r) entry_->spec.tooltip = tooltip;
  return r;
}

#define VORNA_TRAY_OP(name, type, field)                                            \
  Result<> TrayIcon::name(type value) const {                                       \
    if (!entry_->impl) return error("the tray icon " + id() + " has been removed"); \
    auto r = entry_->impl->name(value);                                             \
    if (r) entry_->spec.field = value;                                              \
    return r;                                                                       \
  }
VORNA_TRAY_OP(set_icon, const std::optional<Image>&, icon)
VORNA_TRAY_OP(set_menu, const std::vector<MenuItemSpec>&, menu)
VORNA_TRAY_OP(set_title, const std::optional<std::string>&, title)
VORNA_TRAY_OP(set_visible, bool, visible)
VORNA_TRAY_OP(set_menu_on_left_click, bool, menu_on_left_click)
#undef VORNA_TRAY_OP

Result<TrayIcon> TrayIconBuilder::build(const App& app) {
  if (app.core_->find_tray(spec_.id)) return error("a tray icon with the id " + spec_.id + " already exists");
  auto made = app.core_->backend->create_tray(spec_);
  if (!made) return std::unexpected(made.error());
  auto entry = std::make_shared<detail::TrayEntry>();
  entry->spec = spec_;
  entry->impl = std::move(*made);
  entry->on_menu = on_menu_;
  entry->on_icon = on_icon_;
  std::lock_guard lock(app.core_->mu);
  app.core_->trays[spec_.id] = entry;
  return TrayIcon(entry);
}

// ---- App

WeakApp App::downgrade() const { return WeakApp(core_); }

void* App::find_state(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

void App::post(std::function<void()> task) const { core_->backend->post(std::move(task)); }

namespace {
// Delivery copies the payload and a backend dumps it into a page, both recursively.
Result<> check_event(std::string_view name, const Json& payload) {
  if (!is_valid_event_name(name)) return error("illegal event name: " + std::string(name));
  if (util::json_too_deep(payload))
    return error("event payload of " + std::string(name) + ": " + std::string(util::kJsonTooDeep));
  return {};
}
}  // namespace

Result<> App::emit(std::string_view name, Json payload) const {
  if (auto r = check_event(name, payload); !r) return r;
  std::weak_ptr<detail::AppCore> weak = core_;
  core_->backend->post([weak, n = std::string(name), p = std::move(payload)] {
    if (auto c = weak.lock()) c->deliver(std::nullopt, n, p);
  });
  return {};
}

Result<> App::emit_to(std::string_view window_label, std::string_view name, Json payload) const {
  if (auto r = check_event(name, payload); !r) return r;
  std::weak_ptr<detail::AppCore> weak = core_;
  core_->backend->post([weak, l = std::string(window_label), n = std::string(name), p = std::move(payload)] {
    if (auto c = weak.lock()) c->deliver(l, n, p);
  });
  return {};
}

std::uint64_t App::listen(std::string name, EventHandler handler) const {
  std::lock_guard lock(core_->mu);
  auto id = core_->next_listener_id++;
  core_->listeners.push_back({id, std::move(name), std::move(handler)});
  return id;
}

void App::unlisten(std::uint64_t id) const {
  std::lock_guard lock(core_->mu);
  std::erase_if(core_->listeners, [id](const detail::Listener& l) { return l.id == id; });
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(core_, it->second);
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(core_->mu);
  std::vector<std::string> out;
  for (const auto& [label, w] : core_->windows) out.push_back(label);
  return out;
}

std::optional<TrayIcon> App::tray_by_id(std::string_view id) const {
  auto t = core_->find_tray(id);
  if (!t) return std::nullopt;
  return TrayIcon(t);
}

bool App::remove_tray(std::string_view id) const {
  std::shared_ptr<detail::TrayEntry> gone;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->trays.find(id);
    if (it == core_->trays.end()) return false;
    gone = std::move(it->second);
    core_->trays.erase(it);
  }
  // Handles a caller still holds keep the entry; the desktop item goes now.
  gone->impl.reset();
  return true;
}

void App::exit(int code) const {
  std::weak_ptr<detail::AppCore> weak = core_;
  core_->backend->post([weak, code] {
    if (auto c = weak.lock()) c->request_exit(code);
  });
}

const Context& App::context() const { return core_->context; }
const std::optional<Image>& App::default_window_icon() const { return core_->context.default_window_icon; }
const std::vector<std::string>& App::args() const { return core_->args; }
Backend& App::backend() const { return *core_->backend; }

std::vector<std::string> App::facility_names() const {
  std::vector<std::string> out;
  for (const auto& f : core_->facilities) out.push_back(f.name);
  return out;
}

const Json& App::facility_settings(std::string_view name) const {
  static const Json none;
  auto it = core_->facility_settings.find(name);
  return it == core_->facility_settings.end() ? none : it->second;
}

void App::handle_invoke(Invoke call, Resolver resolver) const {
  core_->handle_invoke(std::move(call), std::move(resolver));
}

int App::run_return(RunEventCallback on_run_event) const {
  core_->on_run_event = std::move(on_run_event);
  return core_->backend->run(core_->hooks());
}

void App::run(RunEventCallback on_run_event) const {
  std::weak_ptr<detail::AppCore> weak = core_;
  install_exit_signal_handler([weak] {
    if (auto c = weak.lock()) {
      c->backend->post([weak] {
        if (auto c2 = weak.lock()) c2->request_exit(std::nullopt);
      });
    }
  });
  int code = run_return(std::move(on_run_event));
  util::flush_std_streams();
  ::_exit(code);
}

// ---- Builder

struct Builder::Parts {
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::vector<Facility> facilities;
  SetupHook setup;
  Dispatcher dispatcher;
  std::vector<std::string> args;
  std::shared_ptr<Backend> backend;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

void Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
  if (!parts_->states.emplace(type, std::move(value)).second)
    util::fatal(std::string("state for type ") + type.name() + " is already managed");
}

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  parts_->dispatcher = std::move(dispatcher);
  return *this;
}
Builder& Builder::facility(Facility facility) {
  parts_->facilities.push_back(std::move(facility));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  parts_->args = std::move(args);
  return *this;
}
Builder& Builder::backend(std::shared_ptr<Backend> backend) {
  parts_->backend = std::move(backend);
  return *this;
}

Result<App> Builder::build(Context context) {
  auto core = std::make_shared<detail::AppCore>();
  core->backend = parts_->backend ? parts_->backend : std::make_shared<headless::HeadlessBackend>();
  core->context = std::move(context);
  core->states = std::move(parts_->states);
  core->facilities = std::move(parts_->facilities);
  core->core_facilities = core_facilities();
  core->setup = std::move(parts_->setup);
  core->dispatcher = std::move(parts_->dispatcher);
  core->args = std::move(parts_->args);
  for (const auto& f : core->facilities) {
    Json settings;
    if (auto it = core->context.plugins.find(f.name); it != core->context.plugins.end()) settings = *it;
    core->facility_settings[f.name] = settings;
  }
  App app(core);
  for (const auto& f : core->facilities) {
    if (!f.setup) continue;
    if (auto r = f.setup(app, core->facility_settings[f.name]); !r)
      return error("failed to set up facility " + f.name + ": " + r.error());
  }
  return app;
}

void bring_forward(const App& app, std::string_view label) {
  auto window = app.get_window(label);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace shell
