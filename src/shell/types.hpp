#pragma once
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Ordered: records keep the field order they are written in, on the wire and in events.
using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

// Every fallible shell operation reports a human-readable text.
template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> error(std::string message) { return std::unexpected(std::move(message)); }

// RGBA pixels, rows from the top, alpha not premultiplied.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class ProgressState { None, Normal, Indeterminate, Paused, Error };

// The settings of one window as the framework understands them; unset optionals keep the framework default.
struct WindowSpec {
  std::string label;
  std::string title = "Vorna";
  std::string url = "/";  // a route of the application's own content
  double width = 800;
  double height = 600;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool create = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool devtools = false;
};

}  // namespace shell
