#pragma once
// The application object: a cheap, copyable handle usable from any thread, and the builder that makes it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"
#include "shell/run_event.hpp"
#include "shell/tray.hpp"
#include "shell/types.hpp"

namespace shell {

class App;
class Window;
class TrayIcon;

using SetupHook = std::function<Result<>(App&)>;
// Returns false to decline a name; the shell then answers "Command <name> not found".
using Dispatcher = std::function<bool(const Invoke&, const Resolver&, const App&)>;
using RunEventCallback = std::function<void(const App&, const RunEvent&)>;
using EventHandler = std::function<void(const Json& payload)>;

struct Facility {
  std::string name;
  // Runs when the application is built, in registration order, with the settings the context holds for
  // this name (null when none). An error fails the build.
  std::function<Result<>(const App&, const Json& settings)> setup;
  // Answers "plugin:<name>|<command>" calls; false declines the command.
  std::function<bool(std::string_view command, const Invoke&, const Resolver&, const App&)> handle;
  // Runs once on the main thread when an exit goes ahead, after the run-event callback has seen ExitEvent and
  // before the loop ends (registration order). Not run when the process is ended directly.
  std::function<void(const App&)> exit = nullptr;
};

namespace detail {
struct AppCore;
struct WindowEntry;
struct TrayEntry;
[[noreturn]] void missing_state(const char* type_name);
}  // namespace detail

class Window {
 public:
  const std::string& label() const;
  Result<> show() const;
  Result<> hide() const;
  Result<> minimize() const;
  Result<> unminimize() const;
  Result<> toggle_maximize() const;
  Result<> set_focus() const;
  Result<> start_dragging() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<> set_progress_bar(ProgressState state, std::optional<std::uint64_t> progress) const;
  Result<> set_badge_count(std::optional<std::uint32_t> count) const;
  Result<> set_title(const std::string& title) const;
  // ---- the window and webview facilities
  Result<WindowFacts> facts() const;
  Result<Monitors> monitors() const;
  Result<PhysicalPosition> cursor_position() const;
  Result<> center() const;
  Result<> toggle_devtools() const;
  // ---- end of the window and webview facilities
  // Asks to close: raises CloseRequested on the main loop, which the run-event callback may prevent.
  Result<> close() const;

 private:
  friend class App;
  friend struct detail::AppCore;
  Window(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::WindowEntry> entry);
  std::weak_ptr<detail::AppCore> core_;
  std::shared_ptr<detail::WindowEntry> entry_;
};

class MenuItem {
 public:
  static Result<MenuItem> create(const App& app, std::string id, std::string text, bool enabled);
  const MenuItemSpec& spec() const { return spec_; }

 private:
  explicit MenuItem(MenuItemSpec spec) : spec_(std::move(spec)) {}
  MenuItemSpec spec_;
};

class Menu {
 public:
  static Result<Menu> create(const App& app, const std::vector<MenuItem>& items);
  const std::vector<MenuItemSpec>& items() const { return items_; }

 private:
  explicit Menu(std::vector<MenuItemSpec> items) : items_(std::move(items)) {}
  std::vector<MenuItemSpec> items_;
};

class TrayIcon {
 public:
  const std::string& id() const;
  Result<> set_tooltip(const std::optional<std::string>& tooltip) const;
  Result<> set_icon(const std::optional<Image>& icon) const;
  Result<> set_menu(const std::vector<MenuItemSpec>& menu) const;
  Result<> set_title(const std::optional<std::string>& title) const;
  Result<> set_visible(bool visible) const;
  Result<> set_menu_on_left_click(bool on) const;

 private:
  friend class App;
  friend class TrayIconBuilder;
  explicit TrayIcon(std::shared_ptr<detail::TrayEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<detail::TrayEntry> entry_;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id) { spec_.id = std::move(id); }
  TrayIconBuilder& icon(Image image) {
    spec_.icon = std::move(image);
    return *this;
  }
  TrayIconBuilder& menu(const Menu& menu) {
    spec_.menu = menu.items();
    return *this;
  }
  TrayIconBuilder& menu_items(std::vector<MenuItemSpec> items) {
    spec_.menu = std::move(items);
    return *this;
  }
  TrayIconBuilder& title(std::string text) {
    spec_.title = std::move(text);
    return *this;
  }
  TrayIconBuilder& tooltip(std::string text) {
    spec_.tooltip = std::move(text);
    return *this;
  }
  TrayIconBuilder& menu_on_left_click(bool on) {
    spec_.menu_on_left_click = on;
    return *this;
  }
  TrayIconBuilder& on_menu_event(MenuEventHandler h) {
    on_menu_ = std::move(h);
    return *this;
  }
  TrayIconBuilder& on_tray_icon_event(TrayIconHandler h) {
    on_icon_ = std::move(h);
    return *this;
  }
  // Registers the icon with the application under its id (main thread); an id already taken is an error.
  Result<TrayIcon> build(const App& app);

 private:
  TraySpec spec_;
  MenuEventHandler on_menu_;
  TrayIconHandler on_icon_;
};

class WeakApp;

class App {
 public:
  // A handle that does not keep the application alive (for threads that may outlive it).
  WeakApp downgrade() const;

  template <class T>
  T& state() const {
    if (T* p = try_state<T>()) return *p;
    detail::missing_state(typeid(T).name());
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }

  void post(std::function<void()> task) const;  // runs on the main thread

  // To every window and every app listener; never waits for the main thread. Fails only for a name outside
  // the event-name rule and for a payload nested deeper than util::kMaxJsonDepth.
  Result<> emit(std::string_view name, Json payload) const;
  Result<> emit_to(std::string_view window_label, std::string_view name, Json payload) const;
  std::uint64_t listen(std::string name, EventHandler handler) const;
  void unlisten(std::uint64_t id) const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;
  // Takes the icon off the desktop and out of the application; false when there was none (main thread).
  bool remove_tray(std::string_view id) const;

  // Asks to end the process with this code: ExitRequested (preventable), then Exit, then the loop ends.
  void exit(int code) const;

  const Context& context() const;
  const std::optional<Image>& default_window_icon() const;
  const std::vector<std::string>& args() const;     // the process's command line, program first
  std::vector<std::string> facility_names() const;  // the program's, in registration order
  const Json& facility_settings(std::string_view name) const;
  Backend& backend() const;

  // The page bridge's entry: a body nested too deeply is refused first (body_refusal), then admission, then a
  // facility (the program's first, then the shell's own "event", "window" and "app") or the dispatcher. Main
  // thread. Every backend's bridge ends here; one that gets JSON text fills the body with set_json_text.
  void handle_invoke(Invoke call, Resolver resolver) const;

  // Runs the main loop until exit and returns the exit code.
  int run_return(RunEventCallback on_run_event) const;
  // Runs the main loop; SIGINT/SIGTERM become an exit request; the process ends with the exit code.
  [[noreturn]] void run(RunEventCallback on_run_event) const;

 private:
  friend class Builder;
  friend class WeakApp;
  friend class TrayIconBuilder;
  friend class MenuItem;
  friend class Menu;
  friend struct detail::AppCore;
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  void* find_state(std::type_index type) const;
  std::shared_ptr<detail::AppCore> core_;
};

class WeakApp {
 public:
  WeakApp() = default;
  std::optional<App> upgrade() const {
    if (auto core = core_.lock()) return App(std::move(core));
    return std::nullopt;
  }

 private:
  friend class App;
  explicit WeakApp(std::weak_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::weak_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // One value per type; a second registration of a type is fatal.
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    add_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
    return *this;
  }
  Builder& invoke_handler(Dispatcher dispatcher);
  Builder& facility(Facility facility);
  Builder& setup(SetupHook hook);
  Builder& args(std::vector<std::string> args);
  Builder& backend(std::shared_ptr<Backend> backend);  // default: headless

  Result<App> build(Context context);

 private:
  void add_state(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Shows, unminimises and focuses the window, when there is one. Best effort: the window may be closing.
void bring_forward(const App& app, std::string_view label);

}  // namespace shell
