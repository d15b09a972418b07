#include "shell/facilities/window.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/facilities/args.hpp"

namespace shell::facilities {

namespace {

using WindowOp = std::function<Result<Json>(const Window&)>;

template <class F>
WindowOp unit(F f) {
  return [f](const Window& w) -> Result<Json> {
    if (auto r = (w.*f)(); !r) return std::unexpected(r.error());
    return Json(nullptr);
  };
}
template <class F>
WindowOp query(F f) {
  return [f](const Window& w) -> Result<Json> {
    auto r = (w.*f)();
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  };
}

const std::map<std::string, WindowOp, std::less<>>& window_ops() {
  static const std::map<std::string, WindowOp, std::less<>> ops = {
      {"show", unit(&Window::show)},
      {"hide", unit(&Window::hide)},
      {"close", unit(&Window::close)},
      {"minimize", unit(&Window::minimize)},
      {"unminimize", unit(&Window::unminimize)},
      {"toggle_maximize", unit(&Window::toggle_maximize)},
      {"set_focus", unit(&Window::set_focus)},
      {"start_dragging", unit(&Window::start_dragging)},
      {"is_visible", query(&Window::is_visible)},
      {"is_minimized", query(&Window::is_minimized)},
  };
  return ops;
}

}  // namespace

Facility window_facility() {
  return Facility{"window", {}, [](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
                    auto op = window_ops().find(command);
                    if (op == window_ops().end()) return false;
                    auto label = optional_string(call, command, "label");
                    if (!label) {
                      r.reject(label.error());
                      return true;
                    }
                    std::string target = label->value_or(call.window_label);
                    auto window = app.get_window(target);
                    if (!window) {
                      r.reject("window " + target + " not found");
                      return true;
                    }
                    answer(r, op->second(*window));
                    return true;
                  }};
}

}  // namespace shell::facilities
