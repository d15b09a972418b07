#include "shell/facilities/app.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "shell/core_commands.hpp"
#include "shell/event_name.hpp"
#include "shell/facilities/args.hpp"

namespace shell::facilities {

namespace {

// The pages' application listeners: ids handed out, never reused in a run, and taken back.
struct AppListeners {
  struct Entry {
    std::string event;
    std::string window;
  };
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> entries;
};

Result<Json> run_app_command(AppListeners& listeners, std::string_view command, const Invoke& call, const App& app) {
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
    std::lock_guard lock(listeners.mu);
    if (listeners.entries.size() >= kMaxAppListeners)
      return error("too many application listeners: at most " + std::to_string(kMaxAppListeners));
    auto id = listeners.next_id++;
    listeners.entries.emplace(id, AppListeners::Entry{*event, call.window_label});
    return Json(id);
  }
  // remove_listener
  auto id = required_id(call, command, "id");
  if (!id) return std::unexpected(id.error());
  std::lock_guard lock(listeners.mu);
  auto it = listeners.entries.find(*id);
  if (it != listeners.entries.end() && it->second.event == *event) listeners.entries.erase(it);
  return Json(nullptr);
}

}  // namespace

Facility app_facility() {
  auto listeners = std::make_shared<AppListeners>();
  return Facility{"app", {}, [listeners](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
                    if (command != "name" && command != "version" && command != "identifier" &&
                        command != "toolkit_version" && command != "bundle_type" &&
                        command != "supports_multiple_windows" && command != "register_listener" &&
                        command != "remove_listener")
                      return false;
                    answer(r, run_app_command(*listeners, command, call, app));
                    return true;
                  }};
}

}  // namespace shell::facilities
