#include "shell/facilities/args.hpp"

namespace shell::facilities {

std::string args_error(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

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

Result<std::optional<std::string>> optional_string(const Invoke& call, std::string_view command,
                                                   std::string_view key) {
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

}  // namespace shell::facilities
