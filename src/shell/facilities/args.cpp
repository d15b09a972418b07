#include "shell/facilities/args.hpp"

#include <cmath>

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

// ---- readers of the window, webview, app and path facilities
namespace shell::facilities {

Result<double> required_number(const Invoke& call, std::string_view command, std::string_view key, double min,
                               double max) {
  auto v = lookup(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v)
    return error(args_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  if (!(*v)->is_number()) return error(args_error(command, key, "invalid type: expected a number"));
  const double d = (*v)->get<double>();
  if (!std::isfinite(d)) return error(args_error(command, key, "expected a finite number"));
  if (d < min || d > max)
    return error(args_error(command, key,
                            "out of range: expected a number from " + std::to_string(static_cast<long long>(min)) +
                                " to " + std::to_string(static_cast<long long>(max))));
  return d;
}

Result<std::optional<std::string>> optional_bounded_string(const Invoke& call, std::string_view command,
                                                           std::string_view key, std::size_t max_bytes) {
  auto s = optional_string(call, command, key);
  if (!s) return s;
  if (*s && (*s)->size() > max_bytes)
    return error(args_error(command, key, "longer than " + std::to_string(max_bytes) + " bytes"));
  return s;
}

Result<std::string> required_bounded_string(const Invoke& call, std::string_view command, std::string_view key,
                                            std::size_t max_bytes) {
  auto s = required_string(call, command, key);
  if (!s) return s;
  if (s->size() > max_bytes) return error(args_error(command, key, "longer than " + std::to_string(max_bytes) + " bytes"));
  return s;
}

std::string other_platform_message(std::string_view command, std::string_view platform) {
  return "Command " + std::string(command) + " is only available on " + std::string(platform);
}

}  // namespace shell::facilities
// ---- end of the readers of the window, webview, app and path facilities
