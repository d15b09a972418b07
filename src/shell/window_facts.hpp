#pragma once
// What a backend reports about a window and the desktop it stands on, for the window and webview facilities.
// Positions and sizes are physical pixels: the desktop's own (logical) units times the scale factor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct PhysicalPosition {
  std::int64_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::int64_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct MonitorInfo {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // What is left of the monitor beside panels and docks.
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1;
  bool operator==(const MonitorInfo&) const = default;
};

struct Monitors {
  std::vector<MonitorInfo> all;
  std::optional<std::size_t> primary;  // index into `all`
  std::optional<std::size_t> current;  // the monitor holding most of the window, index into `all`
};

struct WindowFacts {
  std::string title;
  // Inner: the window's content, without the window manager's frame. Outer: with it.
  PhysicalPosition inner_position, outer_position;
  PhysicalSize inner_size, outer_size;
  double scale_factor = 1;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool always_on_top = false;
  bool decorated = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = false;
  bool enabled = false;
  bool dark_theme = false;
  // The webview inside the window: its place relative to the window's content, and its size.
  PhysicalPosition webview_position;
  PhysicalSize webview_size;
};

}  // namespace shell
