#include "lib/command_args.hpp"

#include <cmath>
#include <sstream>

#include "util/json.hpp"

namespace app_lib {

CommandArgs::CommandArgs(const shell::Invoke& call) : command_(call.name) {
  if (const auto* j = call.json()) owned_ = *j;
  else bytes_ = true;
}

CommandArgs CommandArgs::borrowing(const shell::Invoke& call) {
  CommandArgs args;
  args.command_ = call.name;
  args.borrowed_ = call.json();
  args.bytes_ = args.borrowed_ == nullptr;
  return args;
}

std::string CommandArgs::fail(std::string_view key, const std::string& message) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + message;
}

Decoded<const shell::Json*> CommandArgs::find(std::string_view key) const {
  if (bytes_)
    return std::unexpected(fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                         " but the IPC call used a bytes payload"));
  const shell::Json& body = this->body();
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

namespace {
std::string describe(const shell::Json& v) {
  using T = shell::Json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_float: {
      double d = v.get<double>();
      std::ostringstream s;
      s.precision(17);
      s << d;
      std::string text = s.str();
      if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case T::string: return "string " + util::dump_json(v);
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
  }
}

std::string missing(const std::string& command, std::string_view key) {
  return "command " + command + " missing required key " + std::string(key);
}
}  // namespace

std::string unexpected_value(const shell::Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Decoded<std::string> CommandArgs::string(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(fail(key, missing(command_, key)));
  if (!(*v)->is_string()) return std::unexpected(fail(key, unexpected_value(**v, "a string")));
  return (*v)->get<std::string>();
}

Decoded<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return std::unexpected(fail(key, unexpected_value(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

Decoded<bool> CommandArgs::boolean(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(fail(key, missing(command_, key)));
  if (!(*v)->is_boolean()) return std::unexpected(fail(key, unexpected_value(**v, "a boolean")));
  return (*v)->get<bool>();
}

template <class T>
Decoded<T> CommandArgs::unsigned_value(std::string_view key, const char* type_name, std::uint64_t max) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(fail(key, missing(command_, key)));
  const shell::Json& j = **v;
  if (j.is_number_unsigned()) {
    auto n = j.get<std::uint64_t>();
    if (n > max) return std::unexpected(fail(key, "invalid value: " + describe(j) + ", expected " + type_name));
    return static_cast<T>(n);
  }
  if (j.is_number_integer()) {  // a value built in code may hold a non-negative number as signed
    auto n = j.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected(fail(key, "invalid value: " + describe(j) + ", expected " + type_name));
    return static_cast<T>(n);
  }
  return std::unexpected(fail(key, unexpected_value(j, type_name)));
}

Decoded<std::uint16_t> CommandArgs::u16(std::string_view key) const {
  return unsigned_value<std::uint16_t>(key, "u16", 0xFFFF);
}

Decoded<std::optional<std::uint16_t>> CommandArgs::optional_u16(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::uint16_t>();
  auto n = u16(key);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint16_t>(*n);
}

Decoded<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  return unsigned_value<std::uint32_t>(key, "u32", 0xFFFFFFFFull);
}

Decoded<std::uint64_t> CommandArgs::u64(std::string_view key) const {
  return unsigned_value<std::uint64_t>(key, "u64", ~std::uint64_t(0));
}

Decoded<std::vector<std::string>> CommandArgs::string_list(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(fail(key, missing(command_, key)));
  if (!(*v)->is_array()) return std::unexpected(fail(key, unexpected_value(**v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : **v) {
    if (!item.is_string()) return std::unexpected(fail(key, unexpected_value(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace app_lib
