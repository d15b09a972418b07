#pragma once
// The headless desktop as recorded state: each window's state and history, the trays, the menus shown, and
// the monitors and pointer the windows stand on. The windows and trays the core holds change this state
// through their host, the backend.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/backend.hpp"
#include "shell/headless/history.hpp"

namespace shell::headless {

struct RecordedEvent {
  std::string name;
  Json payload;
};

struct WindowState {
  WindowSpec spec;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool destroyed = false;
  ProgressState progress_state = ProgressState::None;
  std::optional<std::uint64_t> progress;
  std::optional<std::uint32_t> badge_count;  // none: no number on the dock
  std::string title;
  // ---- the window and webview facilities: no window manager here, so the frame adds nothing
  PhysicalPosition position;
  PhysicalSize size;  // physical pixels
  bool fullscreen = false;
  bool devtools_open = false;
  // ---- end of the window and webview facilities
  // Only while recording (HeadlessOptions), the latest ones: the oldest go once there are too many.
  std::vector<std::string> ops;  // successful operations, in order
  std::vector<RecordedEvent> events;
};

// The desktop the headless windows stand on (tests set it through their hooks).
struct HeadlessDesktop {
  Monitors monitors{{MonitorInfo{"headless-0", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1.0}}, 0, std::nullopt};
  PhysicalPosition cursor;
  bool dark_theme = false;
};

struct TrayState {
  TraySpec spec;  // kept up to date by the tray's setters
  std::optional<std::string> tooltip;
};

// A menu the backend shows in a window: the latest popup, or the menu bar.
struct ShownMenu {
  std::vector<MenuItemSpec> items;
  std::optional<std::pair<double, double>> at;
  MenuChoice on_choice;
};

// Everything recorded, under the backend's state lock.
struct HeadlessState {
  std::map<std::string, WindowState> windows;
  std::map<std::string, TrayState> trays;
  HeadlessDesktop desktop;
  std::map<std::string, ShownMenu> popups, window_menus;
};

// What the windows and trays stand on. They hold it weakly: once the backend has gone, every operation answers
// "backend gone".
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Whether an operation may run ("<label>:<op>", "tray:<op>"); in a run of the program every one may.
  virtual Result<> check(const std::string& op) = 0;
  virtual std::mutex& state_mutex() const = 0;
  virtual HeadlessState& state_locked() = 0;  // state_mutex() held
  virtual const HeadlessOptions& options() const = 0;
  virtual void trace(std::string_view line) = 0;
};

// A new window's state as its spec asks for it, placed on the desktop.
WindowState initial_window_state(const WindowSpec& spec, const HeadlessDesktop& desktop);

std::unique_ptr<WindowBackend> make_window(std::weak_ptr<WindowHost> host, std::string label);
std::unique_ptr<TrayBackend> make_tray(std::weak_ptr<WindowHost> host, std::string id);

}  // namespace shell::headless
