#pragma once
// What a backend (headless, GTK) supplies to the shell core. The core runs every callback below on the
// main thread; post() is the only entry that may be called from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/context.hpp"
#include "shell/facilities/global_shortcut_backend.hpp"
#include "shell/facilities/notification_backend.hpp"
#include "shell/invoke.hpp"
#include "shell/tray.hpp"
#include "shell/types.hpp"
#include "shell/window_facts.hpp"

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
  // The number on the program's dock icon; none or 0 removes it.
  virtual Result<> set_badge_count(std::optional<std::uint32_t> count) = 0;
  virtual Result<> set_title(const std::string& title) = 0;
  // ---- the window and webview facilities (docs/facility_commands.md)
  virtual Result<WindowFacts> facts() = 0;
  // The monitors of the display the window is on.
  virtual Result<Monitors> monitors() = 0;
  // The pointer on the window's display.
  virtual Result<PhysicalPosition> cursor_position() = 0;
  // Moves the window to the middle of its monitor's work area.
  virtual Result<> center() = 0;
  virtual Result<> toggle_devtools() = 0;
  // ---- end of the window and webview facilities

  // Delivers an event to the window's page.
  virtual void deliver_event(const std::string& name, const Json& payload) = 0;
  // Tears the native window down (after a close that was not prevented).
  virtual void destroy() = 0;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual Result<> set_tooltip(const std::optional<std::string>& tooltip) = 0;
  virtual Result<> set_icon(const std::optional<Image>& icon) = 0;
  virtual Result<> set_menu(const std::vector<MenuItemSpec>& menu) = 0;  // empty: no menu
  virtual Result<> set_title(const std::optional<std::string>& title) = 0;
  virtual Result<> set_visible(bool visible) = 0;
  virtual Result<> set_menu_on_left_click(bool on) = 0;
};

// A menu item chosen in a menu the backend showed (popup or window menu bar): the item's id.
using MenuChoice = std::function<void(const std::string& item_id)>;

// Calls from the backend into the core.
struct CoreHooks {
  const Context* context = nullptr;  // the application's; valid until run() returns
  std::function<void()> ready;
  std::function<void(const std::string& label)> close_requested;
  std::function<void(Invoke, Resolver)> invoke;
  std::function<void(const TrayIconEvent&)> tray_icon_event;
  std::function<void(const std::string& tray_id, const MenuEvent&)> menu_event;
  std::function<void()> exit_requested;  // a signal or the desktop asked us to end
  // The loop cannot go on (the display has gone): the exit request's steps and the final exit run now, on
  // this thread, and nothing can prevent them; the backend ends the process when this returns.
  std::function<void()> ending;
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
  // Shows `items` as a context menu over the window, at `at` (logical pixels of the window) or at the pointer;
  // a chosen item is reported through `on_choice` on the main thread.
  virtual Result<> popup_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                              std::optional<std::pair<double, double>> at, MenuChoice on_choice) = 0;
  // The window's menu bar; empty items remove it.
  virtual Result<> set_window_menu(const std::string& window_label, const std::vector<MenuItemSpec>& items,
                                   MenuChoice on_choice) = 0;
  // The desktop's notification service and its session-wide key grabs; they live as long as the backend.
  virtual facilities::NotificationBackend& notifications() = 0;
  virtual facilities::GlobalShortcutBackend& global_shortcuts() = 0;
};

}  // namespace shell
