#include "shell/facilities/app.hpp"

#include <memory>

#include "shell/core_commands.hpp"
#include "shell/event_name.hpp"
#include "shell/facilities/args.hpp"
#include "shell/facilities/listener_table.hpp"

namespace shell::facilities {

namespace {

Result<Json> run_app_command(ListenerTable& listeners, std::string_view command, const Invoke& call, const App& app) {
  const Context& c = app.context();
  if (command == "name") return Json(c.product_name);
  if (command == "version") return Json(c.version);
  if (command == "identifier") return Json(c.identifier);
  if (command == "toolkit_version") return Json(std::string(kToolkitVersion));
  // No packaging step made this build: there is no bundle to name.
  if (command == "bundle_type") return Json(nullptr);
  if (command == "supports_multiple_windows") return Json(true);
  auto event = required_bounded_string(call, command, "event", kMaxEventNameBytes);
  if (!event) return std::unexpected(event.error());
  if (command == "register_listener") {
    if (!is_valid_event_name(*event)) return error("illegal event name: " + *event);
    auto id = listeners.add(*event, call.window_label);
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  }
  // remove_listener
  auto id = required_id(call, command, "id");
  if (!id) return std::unexpected(id.error());
  listeners.remove(*id, *event);
  return Json(nullptr);
}

}  // namespace

Facility app_facility() {
  auto listeners = std::make_shared<ListenerTable>(kMaxAppListeners, "application listeners");
  return Facility{
      "app", {}, [listeners](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
        if (command != "name" && command != "version" && command != "identifier" && command != "toolkit_version" &&
            command != "bundle_type" && command != "supports_multiple_windows" && command != "register_listener" &&
            command != "remove_listener")
          return false;
        answer(r, run_app_command(*listeners, command, call, app));
        return true;
      }};
}

}  // namespace shell::facilities
