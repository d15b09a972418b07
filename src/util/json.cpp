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
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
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

std::expected<nlohmann::json, std::string> parse_json_bounded(std::string_view text, std::size_t limit) {
  if (json_text_too_deep(text, limit)) return std::unexpected(std::string(kJsonTooDeep));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace util
