#include "shell/facilities/webview.hpp"

#include "shell/facilities/args.hpp"
#include "shell/facilities/window.hpp"

namespace shell::facilities {

namespace {

Result<Json> run_webview_command(std::string_view command, const Invoke& call, const App& app) {
  if (command == "get_all_webviews") {
    Json all = Json::array();
    for (const auto& label : app.window_labels()) all.push_back(Json{{"label", label}, {"windowLabel", label}});
    return all;
  }
  auto window = target_window(command, call, app);
  if (!window) return std::unexpected(window.error());
  if (command == "internal_toggle_devtools") {
    if (auto r = window->toggle_devtools(); !r) return std::unexpected(r.error());
    return Json(nullptr);
  }
  auto facts = window->facts();
  if (!facts) return std::unexpected(facts.error());
  if (command == "webview_position") return position_json(facts->webview_position);
  return size_json(facts->webview_size);
}

}  // namespace

Facility webview_facility() {
  return Facility{"webview", {}, [](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
                    if (command != "get_all_webviews" && command != "internal_toggle_devtools" &&
                        command != "webview_position" && command != "webview_size")
                      return false;
                    answer(r, run_webview_command(command, call, app));
                    return true;
                  }};
}

}  // namespace shell::facilities
