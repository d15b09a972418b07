#pragma once
// What a backend (headless, GTK) supplies to the shell core. The core runs every callback below on the
// main thread; post() is the only entry that may be called from any thread.
#include <functional>
#include <memory>
#include <string>

#include "shell/context.hpp"
#include "shell/facilities/global_shortcut_backend.hpp"
#include "shell/facilities/notification_backend.hpp"
#include "shell/invoke.hpp"
#include "shell/tray.hpp"
#include "shell/types.hpp"

namespace shell {

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> minimize() = 0;
  virtual Result<> unminimize() = 0;
  virtual Result<> toggle_maximize() = 0;
  virtual Result<> set_focus() = 0;
  virtual Result<> start_dragging() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<> set_progress_bar(ProgressState state, std::optional<std::uint64_t> progress) = 0;
  virtual Result<> set_title(const std::string& title) = 0;
  // Delivers an event to the window's page.
  virtual void deliver_event(const std::string& name, const Json& payload) = 0;
  // Tears the native window down (after a close that was not prevented).
  virtual void destroy() = 0;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual Result<> set_tooltip(const std::optional<std::string>& tooltip) = 0;
};

// Calls from the backend into the core.
struct CoreHooks {
  const Context* context = nullptr;  // the application's; valid until run() returns
  std::function<void()> ready;
  std::function<void(const std::string& label)> close_requested;
  std::function<void(Invoke, Resolver)> invoke;
  std::function<void(const TrayIconEvent&)> tray_icon_event;
  std::function<void(const std::string& tray_id, const MenuEvent&)> menu_event;
  std::function<void()> exit_requested;  // a signal or the desktop asked us to end
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void post(std::function<void()> task) = 0;  // any thread; never blocks on the main loop
  // Runs the main loop on the calling thread until quit(); calls hooks.ready first.
  virtual int run(CoreHooks hooks) = 0;
  virtual void quit(int code) = 0;
  virtual Result<std::unique_ptr<WindowBackend>> create_window(const WindowSpec& spec) = 0;
  virtual Result<> validate_menu_item(const MenuItemSpec& item) = 0;
  virtual Result<> validate_menu(const std::vector<MenuItemSpec>& items) = 0;
  virtual Result<std::unique_ptr<TrayBackend>> create_tray(const TraySpec& spec) = 0;
  // The desktop's notification service and its session-wide key grabs; they live as long as the backend.
  virtual facilities::NotificationBackend& notifications() = 0;
  virtual facilities::GlobalShortcutBackend& global_shortcuts() = 0;
};

}  // namespace shell
