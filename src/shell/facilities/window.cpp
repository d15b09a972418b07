/*
 * Serves the window facility: commands that act on or report about one window, plus listings of
 * windows and monitors. window_facility rejects the phone-only commands, claims get_all_windows
 * and the names in window_ops, and passes them to run_window_command. That function resolves the
 * target through target_window and runs the matching WindowOp. The helpers unit, query, fact and
 * monitor adapt Window's member functions to one WindowOp signature. position_json, size_json and
 * monitor_json give positions, sizes and monitors their JSON shape.
 */
#include "shell/facilities/window.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "shell/facilities/args.hpp"

namespace shell::facilities {

// Positions become {"x", "y"} and sizes {"width", "height"}. monitor_json nests both.
Json position_json(const PhysicalPosition& p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(const PhysicalSize& s) { return Json{{"width", s.width}, {"height", s.height}}; }

// The work area sits in its own object, separate from the monitor's full position and size.
Json monitor_json(const MonitorInfo& m) {
  return Json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"workArea", Json{{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
              {"scaleFactor", m.scale_factor}};
}

// An optional "label" argument, at most kMaxLabelBytes, picks the window. Without it, the calling
// window is used. A bad label argument returns that argument error unchanged.
Result<Window> target_window(std::string_view command, const Invoke& call, const App& app) {
  auto label = optional_bounded_string(call, command, "label", kMaxLabelBytes);
  if (!label) return std::unexpected(label.error());
  std::string target = label->value_or(call.window_label);
  auto window = app.get_window(target);
  if (!window) return error("window " + target + " not found");
  return *window;
}

namespace {

using WindowOp = std::function<Result<Json>(std::string_view command, const Invoke&, const Window&)>;

template <class F>
WindowOp unit(F f) {
  // For member functions with no arguments and no result value. The command and call are ignored,
  // and success is answered as JSON null.
  return [f](std::string_view, const Invoke&, const Window& w) -> Result<Json> {
    if (auto r = (w.*f)(); !r) return std::unexpected(r.error());
    return Json(nullptr);
  };
}
template <class F>
WindowOp query(F f) {
  // The result's value is converted directly to Json.
  return [f](std::string_view, const Invoke&, const Window& w) -> Result<Json> {
    auto r = (w.*f)();
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  };
}
// One field of what the backend reports about the window.
WindowOp fact(std::function<Json(const WindowFacts&)> pick) {
  // Fetches all of the window's facts on each call and returns the one field that pick selects. A
  // failing fetch is passed on as the error.
  return [pick = std::move(pick)](std::string_view, const Invoke&, const Window& w) -> Result<Json> {
    auto facts = w.facts();
    if (!facts) return std::unexpected(facts.error());
    return pick(*facts);
  };
}
WindowOp monitor(std::function<std::optional<std::size_t>(const Monitors&)> pick) {
  // pick chooses an index into monitors->all. No index, or one past the end, gives JSON null
  // rather than an error.
  return [pick = std::move(pick)](std::string_view, const Invoke&, const Window& w) -> Result<Json> {
    auto monitors = w.monitors();
    if (!monitors) return std::unexpected(monitors.error());
    auto index = pick(*monitors);
    if (!index || *index >= monitors->all.size()) return Json(nullptr);
    return monitor_json(monitors->all[*index]);
  };
}

// Desktop coordinates reach a few times 10^4; anything past 32 bits is no place on any screen.
constexpr double kCoordinateLimit = 2147483647.0;

Result<Json> monitor_from_point(std::string_view command, const Invoke& call, const Window& w) {
  // Both coordinates are required and must lie within ±2147483647.
  auto x = required_number(call, command, "x", -kCoordinateLimit, kCoordinateLimit);
  if (!x) return std::unexpected(x.error());
  auto y = required_number(call, command, "y", -kCoordinateLimit, kCoordinateLimit);
  if (!y) return std::unexpected(y.error());
  auto monitors = w.monitors();
  if (!monitors) return std::unexpected(monitors.error());
  // Returns the first monitor whose rectangle holds the point; left and top edges count, right and
  // bottom do not. For a monitor at x=1920 with width 1920, x=1920 is inside and x=3840 is not. No
  // match gives null.
  for (const auto& m : monitors->all) {
    const double left = static_cast<double>(m.position.x), top = static_cast<double>(m.position.y);
    if (*x >= left && *x < left + static_cast<double>(m.size.width) && *y >= top &&
        *y < top + static_cast<double>(m.size.height))
      return monitor_json(m);
  }
  return Json(nullptr);
}

// The title bar's double click: maximises or restores a window that may be, and leaves the others alone.
Result<Json> internal_toggle_maximize(std::string_view, const Invoke&, const Window& w) {
  auto facts = w.facts();
  if (!facts) return std::unexpected(facts.error());
  // Toggles only when the window is both resizable and maximizable. Otherwise it answers null and
  // changes nothing.
  if (facts->resizable && facts->maximizable)
    if (auto r = w.toggle_maximize(); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

const std::map<std::string, WindowOp, std::less<>>& window_ops() {
  // Built once on first use. std::less<> lets both window_facility and run_window_command look up
  // a string_view without building a string.
  static const std::map<std::string, WindowOp, std::less<>> ops = {
      {"show", unit(&Window::show)},
      {"hide", unit(&Window::hide)},
      {"close", unit(&Window::close)},
      {"minimize", unit(&Window::minimize)},
      {"unminimize", unit(&Window::unminimize)},
      {"toggle_maximize", unit(&Window::toggle_maximize)},
      {"internal_toggle_maximize", internal_toggle_maximize},
      {"set_focus", unit(&Window::set_focus)},
      {"start_dragging", unit(&Window::start_dragging)},
      {"center", unit(&Window::center)},
      {"is_visible", query(&Window::is_visible)},
      {"is_minimized", query(&Window::is_minimized)},
      {"title", fact([](const WindowFacts& f) { return Json(f.title); })},
      {"scale_factor", fact([](const WindowFacts& f) { return Json(f.scale_factor); })},
      {"inner_position", fact([](const WindowFacts& f) { return position_json(f.inner_position); })},
      {"outer_position", fact([](const WindowFacts& f) { return position_json(f.outer_position); })},
      {"inner_size", fact([](const WindowFacts& f) { return size_json(f.inner_size); })},
      {"outer_size", fact([](const WindowFacts& f) { return size_json(f.outer_size); })},
      {"is_fullscreen", fact([](const WindowFacts& f) { return Json(f.fullscreen); })},
      {"is_maximized", fact([](const WindowFacts& f) { return Json(f.maximized); })},
      {"is_focused", fact([](const WindowFacts& f) { return Json(f.focused); })},
      {"is_decorated", fact([](const WindowFacts& f) { return Json(f.decorated); })},
      {"is_resizable", fact([](const WindowFacts& f) { return Json(f.resizable); })},
      {"is_maximizable", fact([](const WindowFacts& f) { return Json(f.maximizable); })},
      {"is_minimizable", fact([](const WindowFacts& f) { return Json(f.minimizable); })},
      {"is_closable", fact([](const WindowFacts& f) { return Json(f.closable); })},
      {"is_enabled", fact([](const WindowFacts& f) { return Json(f.enabled); })},
      {"is_always_on_top", fact([](const WindowFacts& f) { return Json(f.always_on_top); })},
      {"theme", fact([](const WindowFacts& f) { return Json(f.dark_theme ? "dark" : "light"); })},
      {"current_monitor", monitor([](const Monitors& m) { return m.current; })},
      {"primary_monitor", monitor([](const Monitors& m) { return m.primary; })},
      {"available_monitors",
       [](std::string_view, const Invoke&, const Window& w) -> Result<Json> {
         auto monitors = w.monitors();
         if (!monitors) return std::unexpected(monitors.error());
         Json all = Json::array();
         for (const auto& m : monitors->all) all.push_back(monitor_json(m));
         return all;
       }},
      {"monitor_from_point", monitor_from_point},
      {"cursor_position",
       [](std::string_view, const Invoke&, const Window& w) -> Result<Json> {
         auto at = w.cursor_position();
         if (!at) return std::unexpected(at.error());
         return position_json(*at);
       }},
  };
  return ops;
}

// Granted, but they belong to the window systems of phones.
const std::map<std::string, std::string_view, std::less<>>& other_platform_ops() {
  // Maps each command to the platform named in its rejection message.
  static const std::map<std::string, std::string_view, std::less<>> ops = {
      {"activity_name", "Android"},
      {"scene_identifier", "iOS"},
  };
  return ops;
}

Result<Json> run_window_command(std::string_view command, const Invoke& call, const App& app) {
  // get_all_windows needs no target window, so it is answered before any label is read.
  if (command == "get_all_windows") {
    Json labels = Json::array();
    for (auto& label : app.window_labels()) labels.push_back(std::move(label));
    return labels;
  }
  // The caller passes only names found in window_ops, so this lookup always finds an entry.
  auto op = window_ops().find(command);
  // The target is resolved before the operation runs, so a missing window fails without calling
  // it.
  auto window = target_window(command, call, app);
  if (!window) return std::unexpected(window.error());
  return op->second(command, call, *window);
}

}  // namespace

Facility window_facility() {
  return Facility{"window", {}, [](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
                    // Phone-only commands are answered with a rejection here, so no other facility
                    // handles them.
                    if (auto other = other_platform_ops().find(command); other != other_platform_ops().end()) {
                      r.reject(other_platform_message("plugin:window|" + std::string(command), other->second));
                      return true;
                    }
                    // Unknown commands return false so that another facility may take them.
                    if (command != "get_all_windows" && !window_ops().contains(command)) return false;
                    answer(r, run_window_command(command, call, app));
                    return true;
                  }};
}

}  // namespace shell::facilities
