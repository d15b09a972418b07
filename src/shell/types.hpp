#pragma once
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace shell {

// Ordered: records keep the field order they are written in, on the wire and in events.
using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

// Every fallible shell operation reports a human-readable text. A class, not an alias, so that it can be
// must-use (libstdc++'s std::expected is not): a result nobody looks at is a warning, and CI's -Werror keeps
// every one read or cast away with (void) on purpose.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // From a plain std::expected, as other layers return it.
  Result(const Base& e) : Base(e) {}
  Result(Base&& e) : Base(std::move(e)) {}

  // std::expected's own comparisons are templates that a Result matches only through its base, as well as
  // it matches these: without them, comparing a Result with a Result, a value or an unexpected is ambiguous.
  friend bool operator==(const Result& a, const Result& b) { return a == static_cast<const Base&>(b); }
  friend bool operator==(const Result& a, const Base& b) { return static_cast<const Base&>(a) == b; }
  template <class U>
  requires(!std::is_base_of_v<Base, U>) friend bool operator==(const Result& a, const U& b) {
    return static_cast<const Base&>(a) == b;
  }
};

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
