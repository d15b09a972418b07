#include "shell/facilities/event.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/event_name.hpp"
#include "shell/facilities/args.hpp"
#include "shell/facilities/listener_table.hpp"

namespace shell::facilities {

namespace {

// The pages' listeners. Events reach every page whatever it listens to; the page filters them itself, so the
// table only hands out ids and takes them back.
Result<Json> run_event_command(ListenerTable& listeners, std::string_view command, const Invoke& call, const App& app) {
  if (command == "listen") {
    auto event = required_bounded_string(call, command, "event", kMaxListenEventBytes);
    if (!event) return std::unexpected(event.error());
    if (!is_valid_event_name(*event)) return error("illegal event name: " + *event);
    auto id = listeners.add(*event, call.window_label);
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  }
  if (command == "unlisten") {
    auto event = required_string(call, command, "event");
    if (!event) return std::unexpected(event.error());
    auto id = required_id(call, command, "eventId");
    if (!id) return std::unexpected(id.error());
    listeners.remove(*id, *event);
    return Json(nullptr);
  }
  if (command == "emit") {
    auto event = required_string(call, command, "event");
    if (!event) return std::unexpected(event.error());
    if (auto r = app.emit(*event, payload_of(call)); !r) return std::unexpected(r.error());
    return Json(nullptr);
  }
  // emit_to: the target is a window label, or an object naming one.
  auto target = lookup(call, command, "target");
  if (!target) return std::unexpected(target.error());
  if (!*target)
    return error(args_error(command, "target", "command " + std::string(command) + " missing required key target"));
  std::string label;
  if ((*target)->is_string()) {
    label = (*target)->get<std::string>();
  } else if ((*target)->is_object() && (*target)->contains("label") && (**target)["label"].is_string()) {
    label = (**target)["label"].get<std::string>();
  } else {
    return error(args_error(command, "target", "invalid type: expected a window label"));
  }
  auto event = required_string(call, command, "event");
  if (!event) return std::unexpected(event.error());
  if (auto r = app.emit_to(label, *event, payload_of(call)); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

}  // namespace

Facility event_facility() {
  auto listeners = std::make_shared<ListenerTable>(kMaxPageListeners, "event listeners");
  return Facility{
      "event", {}, [listeners](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
        if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
        answer(r, run_event_command(*listeners, command, call, app));
        return true;
      }};
}

}  // namespace shell::facilities
