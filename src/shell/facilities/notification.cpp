/*
 * Shows notifications through the backend's notification service and keeps its own record of those
 * the service gave ids for, along with registered action types, channels and listener names, all
 * in one State under one mutex. Commands that need the service (show, batch, cancel, the
 * permission queries) are answered from its callbacks in run_on_service; the rest are answered at
 * once by run. The events installed in setup pass on an action or a close only for ids still in
 * the record, and close_from takes an id out before asking the service to close it, so the page
 * gets no event for its own close.
 */
#include "shell/facilities/notification.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "shell/facilities/app.hpp"
#include "shell/facilities/args.hpp"
#include "shell/facilities/notification_backend.hpp"

namespace shell::facilities {

namespace {

// What a page may make the program keep or send: each record and each text is bounded.
constexpr std::size_t kMaxText = 16 * 1024;
// Beyond this many open records the smallest ids are dropped, and those notifications then raise
// no events.
constexpr std::size_t kMaxActive = 256;
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kMaxActionTypes = 64;
constexpr std::size_t kMaxActionsPerType = 8;
constexpr std::size_t kMaxChannels = 64;
constexpr std::size_t kMaxListeners = 64;  // names; one record each
// Ids per cancel or remove_active call.
constexpr std::size_t kMaxIds = 256;

// The service's close reason as the word sent in notification-closed; codes other than 1 to 3 give
// undefined.
const char* reason_text(std::uint32_t reason) {
  switch (reason) {
    case 1: return "expired";
    case 2: return "dismissed";
    case 3: return "closed";
    default: return "undefined";
  }
}

// What get_active reports for an open notification.
struct Active {
  std::string title, body;
  std::optional<std::string> channel;
};

struct State {
  std::mutex mu;
  std::map<std::uint32_t, Active> active;  // the ids the service gave, still open
  // Action type id to its (action id, title) pairs, copied into a request when a notification
  // names the type.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> action_types;
  std::map<std::string, Json> channels;
  std::set<std::string> listeners;
};

// A string of at most kMaxText bytes: 16384 passes, 16385 is refused, and a number under the key
// is a type error.
Result<std::string> bounded_text(const Json& v, std::string_view command, std::string_view key) {
  if (!v.is_string()) return error(args_error(command, key, "invalid type: expected a string"));
  auto s = v.get<std::string>();
  if (s.size() > kMaxText) return error(args_error(command, key, "longer than " + std::to_string(kMaxText) + " bytes"));
  return s;
}

// One notification's options: title (required), body, icon, actionTypeId, channelId.
Result<std::pair<NotificationRequest, Active>> read_request(const Json& o, std::string_view command, State& state) {
  if (!o.is_object()) return error(args_error(command, "title", "expected an object with a title"));
  NotificationRequest req;
  Active rec;
  // A key set to null counts as absent.
  auto get = [&](std::string_view key) -> const Json* {
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  };
  const Json* title = get("title");
  if (!title)
    return error(args_error(command, "title", "command " + std::string(command) + " missing required key title"));
  auto t = bounded_text(*title, command, "title");
  if (!t) return std::unexpected(t.error());
  req.title = *t;
  // body and icon are optional; icon goes to the request only, while the record keeps title, body
  // and channel.
  for (auto [key, out] : {std::pair{"body", &req.body}, std::pair{"icon", &req.icon}}) {
    if (const Json* v = get(key)) {
      auto s = bounded_text(*v, command, key);
      if (!s) return std::unexpected(s.error());
      *out = *s;
    }
  }
  if (const Json* v = get("actionTypeId")) {
    auto s = bounded_text(*v, command, "actionTypeId");
    if (!s) return std::unexpected(s.error());
    // The actions are copied now, so registering the type again changes only later notifications.
    std::lock_guard lock(state.mu);
    auto it = state.action_types.find(*s);
    if (it == state.action_types.end())
      return error(args_error(command, "actionTypeId", "no action type \"" + *s + "\" is registered"));
    req.actions = it->second;
  }
  if (const Json* v = get("channelId")) {
    auto s = bounded_text(*v, command, "channelId");
    if (!s) return std::unexpected(s.error());
    // The channel id is kept for get_active and not checked against create_channel's list.
    rec.channel = *s;
  }
  rec.title = req.title;
  rec.body = req.body;
  return std::pair{std::move(req), std::move(rec)};
}

// Shows one and keeps it as ours once the service gave it an id.
void show_one(const App& app, const std::shared_ptr<State>& state, const Json& options, std::string_view command,
              std::function<void(Result<std::uint32_t>)> done) {
  auto read = read_request(options, command, *state);
  // A bad request is answered at once, without calling the service.
  if (!read) return done(std::unexpected(read.error()));
  // The record is stored only when the service answered with an id; a failure is passed to `done`
  // unrecorded.
  auto shown = [state, rec = std::move(read->second), done = std::move(done)](Result<std::uint32_t> id) {
    if (id) {
      std::lock_guard lock(state->mu);
      state->active[*id] = rec;
      while (state->active.size() > kMaxActive) state->active.erase(state->active.begin());  // the oldest id
    }
    done(std::move(id));
  };
  app.backend().notifications().show(read->first, std::move(shown));
}

// The service's calls are chained, each sent once the one before was answered: the ids come in order, the first
// failure ends the command, and the main loop runs on while the service takes its time.
void show_from(WeakApp weak, std::shared_ptr<State> state, std::shared_ptr<const Json> list, std::size_t next, Json ids,
               Resolver r) {
  // All shown: the ids array, in the list's order, answers the command.
  if (next == list->size()) return r.resolve(std::move(ids));
  auto app = weak.upgrade();
  if (!app) return;
  // Argument errors name the command batch for every element.
  show_one(*app, state, (*list)[next], "batch",
           [weak, state, list, next, ids = std::move(ids), r](const Result<std::uint32_t>& id) mutable {
             // The first failure rejects; notifications shown before it stay shown.
             if (!id) return r.reject(id.error());
             ids.push_back(*id);
             show_from(weak, state, list, next + 1, std::move(ids), r);
           });
}

Result<std::vector<std::uint32_t>> read_ids(const Invoke& call, std::string_view command) {
  auto v = lookup(call, command, "ids");
  if (!v) return std::unexpected(v.error());
  if (!*v) return error(args_error(command, "ids", "command " + std::string(command) + " missing required key ids"));
  // An array of at most 256 unsigned 32-bit numbers: -1, 1.5 or 4294967296 is refused.
  if (!(*v)->is_array() || (*v)->size() > kMaxIds)
    return error(args_error(command, "ids", "expected an array of at most " + std::to_string(kMaxIds) + " ids"));
  std::vector<std::uint32_t> ids;
  for (const auto& id : **v) {
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX)
      return error(args_error(command, "ids", "invalid type: expected notification ids"));
    ids.push_back(id.get<std::uint32_t>());
  }
  return ids;
}

// Closes those of the ids that are ours and still open; another program's notifications are not ours to close.
void close_from(WeakApp weak, std::shared_ptr<State> state, std::shared_ptr<const std::vector<std::uint32_t>> ids,
                std::size_t next, Resolver r) {
  // Skips ids that are not open records, so unknown and repeated ids are passed over; one close is
  // sent at a time.
  for (; next < ids->size(); ++next) {
    const auto id = (*ids)[next];
    Active kept;
    {
      // Forgotten first: the service's closed signal for what the page closed itself raises no event.
      std::lock_guard lock(state->mu);
      auto node = state->active.extract(id);
      if (node.empty()) continue;
      kept = std::move(node.mapped());
    }
    auto app = weak.upgrade();
    if (!app) return;
    // The next id is taken up only from this callback.
    app->backend().notifications().close(
        id, [weak, state, ids, next, r, id, kept = std::move(kept)](const Result<>& closed) mutable {
          if (!closed) {
            // Still on the screen: still ours, so its later close reaches the page.
            std::lock_guard lock(state->mu);
            state->active.emplace(id, std::move(kept));
            return r.reject(closed.error());
          }
          close_from(weak, state, ids, next + 1, r);
        });
    // Leaves the rest to the callback; the loop does not go on here.
    return;
  }
  // Reached when no id is left to close.
  r.resolve(Json(nullptr));
}

// The commands that wait for the service: answered when it replied, never by blocking the main loop.
bool run_on_service(std::string_view command, const Invoke& call, const Resolver& r, const App& app,
                    const std::shared_ptr<State>& state) {
  if (command == "notify" || command == "show") {
    const Json* body = call.json();
    // notify and show read the whole JSON payload as the options object.
    if (!body) return r.reject(args_error(command, "title", "the IPC call used a bytes payload")), true;
    show_one(app, state, *body, command, [r](const Result<std::uint32_t>& id) {
      if (id) r.resolve(Json(*id));
      else r.reject(id.error());
    });
    return true;
  }
  if (command == "batch") {
    auto list = lookup(call, command, "notifications");
    if (!list) return r.reject(list.error()), true;
    if (!*list || !(*list)->is_array() || (*list)->size() > kMaxBatch)
      return r.reject(args_error(command, "notifications",
                                 "expected an array of at most " + std::to_string(kMaxBatch) + " notifications")),
             true;
    // The list is copied into a shared object that the chained callbacks keep alive.
    show_from(app.downgrade(), state, std::make_shared<const Json>(**list), 0, Json::array(), r);
    return true;
  }
  if (command == "cancel" || command == "remove_active") {
    auto ids = read_ids(call, command);
    if (!ids) return r.reject(ids.error()), true;
    close_from(app.downgrade(), state, std::make_shared<const std::vector<std::uint32_t>>(std::move(*ids)), 0, r);
    return true;
  }
  if (command == "is_permission_granted") {
    // Permission is reported as whether the service is available.
    app.backend().notifications().service_available([r](bool answers) { r.resolve(Json(answers)); });
    return true;
  }
  if (command == "request_permission" || command == "permission_state" || command == "check_permissions") {
    app.backend().notifications().service_available(
        [r](bool answers) { r.resolve(Json(answers ? "granted" : "denied")); });
    return true;
  }
  return false;
}

Result<Json> run(std::string_view command, const Invoke& call, State& state) {
  if (command == "get_active") {
    // Lists open records in ascending id order.
    std::lock_guard lock(state.mu);
    Json out = Json::array();
    for (const auto& [id, n] : state.active) {
      Json rec = {{"id", id}, {"title", n.title}, {"body", n.body}};
      if (n.channel) rec["channelId"] = *n.channel;
      out.push_back(std::move(rec));
    }
    return out;
  }
  if (command == "get_pending") return Json::array();  // nothing is scheduled for later here
  if (command == "register_action_types") {
    auto types = lookup(call, command, "types");
    if (!types) return std::unexpected(types.error());
    if (!*types || !(*types)->is_array() || (*types)->size() > kMaxActionTypes)
      return error(args_error(command, "types",
                              "expected an array of at most " + std::to_string(kMaxActionTypes) + " action types"));
    // Every type is validated into `read` before the state is touched, so a bad entry changes
    // nothing; a later duplicate id in the same call overrides an earlier one.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> read;
    for (const auto& t : **types) {
      if (!t.is_object() || !t.contains("id") || !t["id"].is_string() || !t.contains("actions") ||
          !t["actions"].is_array() || t["actions"].size() > kMaxActionsPerType)
        return error(args_error(
            command, "types", "each type needs an id and at most " + std::to_string(kMaxActionsPerType) + " actions"));
      std::vector<std::pair<std::string, std::string>> actions;
      for (const auto& a : t["actions"]) {
        if (!a.is_object() || !a.contains("id") || !a["id"].is_string() || !a.contains("title") ||
            !a["title"].is_string())
          return error(args_error(command, "types", "each action needs a text id and title"));
        auto id = a["id"].get<std::string>(), title = a["title"].get<std::string>();
        // Action ids are 1 to 256 bytes, titles 0 to 256.
        if (id.empty() || id.size() > 256 || title.size() > 256)
          return error(args_error(command, "types", "an action id must be 1 to 256 bytes, a title at most 256"));
        actions.emplace_back(std::move(id), std::move(title));
      }
      auto id = bounded_text(t["id"], command, "types");
      if (!id) return std::unexpected(id.error());
      read[std::move(*id)] = std::move(actions);
    }
    std::lock_guard lock(state.mu);
    for (auto& [id, actions] : read) state.action_types[id] = std::move(actions);
    // The bound is checked after merging, since replacing an existing id does not grow the map.
    if (state.action_types.size() > kMaxActionTypes) {
      for (auto& [id, actions] : read) state.action_types.erase(id);
      return error(args_error(command, "types", "at most " + std::to_string(kMaxActionTypes) + " action types"));
    }
    return Json(nullptr);
  }
  if (command == "register_listener") {
    auto event = required_bounded_string(call, command, "event", kMaxEventNameBytes);
    if (!event) return std::unexpected(event.error());
    std::lock_guard lock(state.mu);
    // A name already registered is accepted even at the bound: with 64 names, a 65th new one is
    // refused.
    if (!state.listeners.contains(*event) && state.listeners.size() >= kMaxListeners)
      return error(args_error(command, "event", "at most " + std::to_string(kMaxListeners) + " listeners"));
    state.listeners.insert(std::move(*event));
    return Json(nullptr);
  }
  if (command == "create_channel") {
    auto channel = lookup(call, command, "channel");
    if (!channel) return std::unexpected(channel.error());
    // The whole object, serialized, is bounded by kMaxText; it is stored as given and returned by
    // list_channels.
    if (!*channel || !(*channel)->is_object() || !(*channel)->contains("id") || !(**channel)["id"].is_string() ||
        (*channel)->dump().size() > kMaxText)
      return error(args_error(command, "channel", "expected an object with a text id"));
    std::lock_guard lock(state.mu);
    const auto id = (**channel)["id"].get<std::string>();
    // Replacing a channel with the same id does not count against kMaxChannels.
    if (!state.channels.contains(id) && state.channels.size() >= kMaxChannels)
      return error(args_error(command, "channel", "at most " + std::to_string(kMaxChannels) + " channels"));
    state.channels[id] = **channel;
    return Json(nullptr);
  }
  if (command == "delete_channel") {
    auto id = required_string(call, command, "id");
    if (!id) return std::unexpected(id.error());
    std::lock_guard lock(state.mu);
    // Deleting an unknown id succeeds.
    state.channels.erase(*id);
    return Json(nullptr);
  }
  if (command == "list_channels") {
    std::lock_guard lock(state.mu);
    Json out = Json::array();
    for (const auto& [id, c] : state.channels) out.push_back(c);
    return out;
  }
  return error("");
}

}  // namespace

Facility notification_facility() {
  auto state = std::make_shared<State>();
  Facility f;
  f.name = std::string(kNotificationFacility);
  // Installs the event handlers once; each holds the app weakly and the state shared.
  f.setup = [state](const App& app, const Json&) -> Result<> {
    WeakApp weak = app.downgrade();
    NotificationEvents events;
    // Only our own notifications: the service signals every client's.
    events.action_invoked = [weak, state](std::uint32_t id, const std::string& action) {
      {
        std::lock_guard lock(state->mu);
        // Ids not in the record belong to another client or are no longer kept.
        if (!state->active.contains(id)) return;
      }
      if (auto a = weak.upgrade()) (void)a->emit("notification-action", Json{{"id", id}, {"actionId", action}});
    };
    events.closed = [weak, state](std::uint32_t id, std::uint32_t reason) {
      {
        std::lock_guard lock(state->mu);
        // Erasing here ends the record, so a second closed signal for the id emits nothing.
        if (state->active.erase(id) == 0) return;
      }
      if (auto a = weak.upgrade())
        (void)a->emit("notification-closed", Json{{"id", id}, {"reason", reason_text(reason)}});
    };
    app.backend().notifications().set_events(std::move(events));
    return {};
  };
  f.handle = [state](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
    static constexpr std::string_view kCommands[] = {"batch",
                                                     "cancel",
                                                     "check_permissions",
                                                     "create_channel",
                                                     "delete_channel",
                                                     "get_active",
                                                     "get_pending",
                                                     "is_permission_granted",
                                                     "list_channels",
                                                     "notify",
                                                     "permission_state",
                                                     "register_action_types",
                                                     "register_listener",
                                                     "remove_active",
                                                     "request_permission",
                                                     "show"};
    // Names outside the list are not taken: the handler returns false.
    if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) return false;
    // Service commands reply from their callbacks; the others reply at once.
    if (!run_on_service(command, call, r, app, state)) answer(r, run(command, call, *state));
    return true;
  };
  return f;
}

}  // namespace shell::facilities
