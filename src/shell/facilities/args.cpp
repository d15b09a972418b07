#include "shell/facilities/args.hpp"

#include <cmath>

namespace shell::facilities {

namespace {
// A whole number from 0 up, however the JSON holds it (text gives unsigned, built values may be signed).
std::optional<std::uint64_t> as_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
}  // namespace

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
    return error(
        args_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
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
    return error(
        args_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  auto n = as_unsigned(**v);
  if (!n) return error(args_error(command, key, "invalid type: expected an unsigned integer"));
  return *n;
}

namespace {
std::string missing(std::string_view command, std::string_view key) {
  return args_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
}
}  // namespace

Result<std::optional<std::uint64_t>> optional_id(const Invoke& call, std::string_view command, std::string_view key) {
  auto v = lookup(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint64_t>();
  auto n = as_unsigned(**v);
  if (!n) return error(args_error(command, key, "invalid type: expected an unsigned integer"));
  return n;
}

Result<std::optional<bool>> optional_bool(const Invoke& call, std::string_view command, std::string_view key) {
  auto v = lookup(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<bool>();
  if (!(*v)->is_boolean()) return error(args_error(command, key, "invalid type: expected a boolean"));
  return std::optional<bool>((*v)->get<bool>());
}

Result<bool> required_bool(const Invoke& call, std::string_view command, std::string_view key) {
  auto v = optional_bool(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return error(missing(command, key));
  return **v;
}

Result<std::optional<double>> optional_number(const Invoke& call, std::string_view command, std::string_view key) {
  auto v = lookup(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<double>();
  if (!(*v)->is_number()) return error(args_error(command, key, "invalid type: expected a number"));
  return std::optional<double>((*v)->get<double>());
}

Result<std::optional<std::string>> optional_text(const Invoke& call, std::string_view command, std::string_view key,
                                                 std::size_t max_bytes) {
  auto v = optional_string(call, command, key);
  if (!v) return v;
  if (*v && (*v)->size() > max_bytes)
    return error(args_error(command, key, "longer than " + std::to_string(max_bytes) + " bytes"));
  return v;
}

Result<std::string> required_text(const Invoke& call, std::string_view command, std::string_view key,
                                  std::size_t max_bytes) {
  auto v = optional_text(call, command, key, max_bytes);
  if (!v) return std::unexpected(v.error());
  if (!*v) return error(missing(command, key));
  return std::move(**v);
}

Result<std::vector<std::uint64_t>> id_list(const Invoke& call, std::string_view command, std::string_view key,
                                           std::size_t max_items) {
  auto v = lookup(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return error(missing(command, key));
  if (!(*v)->is_array()) return error(args_error(command, key, "invalid type: expected an array of resource ids"));
  if ((*v)->size() > max_items)
    return error(args_error(command, key, "more than " + std::to_string(max_items) + " items"));
  std::vector<std::uint64_t> out;
  out.reserve((*v)->size());
  for (const auto& e : **v) {
    auto n = as_unsigned(e);
    if (!n) return error(args_error(command, key, "invalid type: expected an array of resource ids"));
    out.push_back(*n);
  }
  return out;
}

Result<std::vector<std::uint8_t>> byte_list(const Invoke& call, std::string_view command, std::string_view key,
                                            std::size_t max_bytes) {
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.body)) {
    if (bytes->size() > max_bytes)
      return error(args_error(command, key, "more than " + std::to_string(max_bytes) + " bytes"));
    return *bytes;
  }
  auto v = lookup(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return error(missing(command, key));
  if (!(*v)->is_array()) return error(args_error(command, key, "invalid type: expected an array of bytes"));
  if ((*v)->size() > max_bytes)
    return error(args_error(command, key, "more than " + std::to_string(max_bytes) + " bytes"));
  std::vector<std::uint8_t> out;
  out.reserve((*v)->size());
  for (const auto& e : **v) {
    auto n = as_unsigned(e);
    if (!n || *n > 255) return error(args_error(command, key, "invalid type: expected numbers from 0 to 255"));
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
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
    return error(
        args_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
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
  if (s->size() > max_bytes)
    return error(args_error(command, key, "longer than " + std::to_string(max_bytes) + " bytes"));
  return s;
}

std::string other_platform_message(std::string_view command, std::string_view platform) {
  return "Command " + std::string(command) + " is only available on " + std::string(platform);
}

}  // namespace shell::facilities
// ---- end of the readers of the window, webview, app and path facilities
