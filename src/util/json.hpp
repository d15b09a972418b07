#pragma once
// JSON text out of values that may hold outside bytes: invalid UTF-8 becomes U+FFFD instead of throwing.
#include <nlohmann/json.hpp>
#include <string>

namespace util {

template <class Json>
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace util
