#include "shell/facilities/event.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/event_name.hpp"
#include "shell/facilities/args.hpp"

namespace shell::facilities {

namespace {

// The pages' listeners. Events reach every page whatever it listens to; the page filters them itself, so this
// table only hands out ids and takes them back.
struct PageListeners {
  struct Entry {
    std::string event;
    std::string window;
  };
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> entries;
};

Result<Json> run_event_command(PageListeners& listeners, std::string_view command, const Invoke& call, const App& app) {
  if (command == "listen") {
    auto event = required_bounded_string(call, command, "event", kMaxListenEventBytes);
    if (!event) return std::unexpected(event.error());
    if (!is_valid_event_name(*event)) return error("illegal event name: " + *event);
    std::lock_guard lock(listeners.mu);
    // A page that listens in a loop would otherwise grow the table for the rest of the run.
    if (listeners.entries.size() >= kMaxPageListeners)
      return error("too many event listeners: at most " + std::to_string(kMaxPageListeners));
    auto id = listeners.next_id++;
    listeners.entries.emplace(id, PageListeners::Entry{*event, call.window_label});
    return Json(id);
  }
  if (command == "unlisten") {
    auto event = required_string(call, command, "event");
    if (!event) return std::unexpected(event.error());
    auto id = required_id(call, command, "eventId");
    if (!id) return std::unexpected(id.error());
    std::lock_guard lock(listeners.mu);
    auto it = listeners.entries.find(*id);
    if (it != listeners.entries.end() && it->second.event == *event) listeners.entries.erase(it);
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
  auto listeners = std::make_shared<PageListeners>();
  return Facility{
      "event", {}, [listeners](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
        if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
        answer(r, run_event_command(*listeners, command, call, app));
        return true;
      }};
}


}  // namespace shell::facilities
