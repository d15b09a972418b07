#include "shell/core_commands.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/event_name.hpp"

namespace shell {

std::string not_available_message(std::string_view command) {
  return "Command " + std::string(command) + " is not available on this platform";
}

namespace {

// Argument errors read like the dispatcher's, so the front end sees one form for every command.
std::string args_error(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

// The value under `key`, or null when it is absent; a byte body has no keys.
Result<const Json*> lookup(const Invoke& call, std::string_view command, std::string_view key) {
  const Json* body = call.json();
  if (!body)
    return error(args_error(command, key,
                            "command " + std::string(command) + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload"));
  if (!body->is_object()) return nullptr;
  auto it = body->find(key);
  if (it == body->end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> required_string(const Invoke& call, std::string_view command, std::string_view key) {
  auto v = lookup(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v)
    return error(args_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  if (!(*v)->is_string()) return error(args_error(command, key, "invalid type: expected a string"));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Invoke& call, std::string_view command, std::string_view key) {
  auto v = lookup(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>();
  if (!(*v)->is_string()) return error(args_error(command, key, "invalid type: expected a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::uint64_t> required_id(const Invoke& call, std::string_view command, std::string_view key) {
  auto v = lookup(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v)
    return error(args_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  if (!(*v)->is_number_unsigned()) return error(args_error(command, key, "invalid type: expected an unsigned integer"));
  return (*v)->get<std::uint64_t>();
}

Json payload_of(const Invoke& call) {
  const Json* body = call.json();
  if (!body || !body->is_object()) return nullptr;
  auto it = body->find("payload");
  return it == body->end() ? Json(nullptr) : *it;
}

void answer(const Resolver& r, const Result<Json>& outcome) {
  if (outcome) r.resolve(*outcome);
  else r.reject(outcome.error());
}

// ---- event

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
    auto event = required_string(call, command, "event");
    if (!event) return std::unexpected(event.error());
    if (!is_valid_event_name(*event)) return error("illegal event name: " + *event);
    std::lock_guard lock(listeners.mu);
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

Facility event_facility() {
  auto listeners = std::make_shared<PageListeners>();
  return Facility{
      "event", {}, [listeners](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
        if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
        answer(r, run_event_command(*listeners, command, call, app));
        return true;
      }};
}

// ---- window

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

// ---- app

Facility app_facility() {
  return Facility{"app", {}, [](std::string_view command, const Invoke&, const Resolver& r, const App& app) {
                    const Context& c = app.context();
                    if (command == "name") r.resolve(c.product_name);
                    else if (command == "version") r.resolve(c.version);
                    else if (command == "identifier") r.resolve(c.identifier);
                    else if (command == "toolkit_version") r.resolve(std::string(kToolkitVersion));
                    else return false;
                    return true;
                  }};
}

}  // namespace

std::vector<Facility> core_facilities() { return {event_facility(), window_facility(), app_facility()}; }

}  // namespace shell
