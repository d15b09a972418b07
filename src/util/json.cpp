#include "util/json.hpp"

#include <utility>
#include <vector>

namespace util {

bool json_text_too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

namespace {

template <class Json>
bool too_deep(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

bool json_too_deep(const nlohmann::json& value, std::size_t limit) { return too_deep(value, limit); }
bool json_too_deep(const nlohmann::ordered_json& value, std::size_t limit) { return too_deep(value, limit); }

namespace {

// nlohmann's DOM builder, except that strings are moved in (the parser hands out its token buffer, which it
// clears before the next token).
class MovingDomBuilder {
 public:
  using Json = nlohmann::ordered_json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit MovingDomBuilder(Json& root) : root_(root) {}

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool value) { return place(value) != nullptr; }
  bool number_integer(number_integer_t value) { return place(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return place(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return place(value) != nullptr; }
  bool string(string_t& value) { return place(std::move(value)) != nullptr; }
  bool binary(binary_t& value) { return place(Json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) {
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(string_t& name) {
    slot_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // Where the value goes: the root, the end of the open array, or the slot of the key just read. Only the
  // innermost open container grows, so the pointers to the ones around it stay good.
  template <class Value>
  Json* place(Value&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& inner = *open_.back();
    if (inner.is_array()) {
      inner.push_back(Json(std::forward<Value>(value)));
      return &inner.back();
    }
    *slot_ = Json(std::forward<Value>(value));
    return slot_;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
};

}  // namespace

nlohmann::ordered_json parse_ordered_json_or_discarded(std::string_view text) {
  nlohmann::ordered_json result;
  MovingDomBuilder builder(result);
  try {
    if (nlohmann::ordered_json::sax_parse(text, &builder)) return result;
  } catch (const nlohmann::ordered_json::exception&) {
    // As the parser's own builder without exceptions: a value it cannot hold is no JSON either.
  }
  return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
}

std::expected<nlohmann::json, std::string> parse_json_bounded(std::string_view text, std::size_t limit) {
  if (json_text_too_deep(text, limit)) return std::unexpected(std::string(kJsonTooDeep));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace util
