#pragma once
// JSON from and to the outside. Copying, dumping and comparing a value recurse once per level, so JSON that a
// page, a peer or a second start sends is checked against one nesting bound before anything walks it; text
// out of values that may hold outside bytes replaces invalid UTF-8 with U+FFFD instead of throwing.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace util {

// How deep arrays and objects may nest in outside JSON ("[]" is one level, a bare number none).
inline constexpr std::size_t kMaxJsonDepth = 128;

inline constexpr std::string_view kJsonTooDeep = "JSON nested too deeply";

// True when the text opens more than `limit` arrays or objects inside each other. Brackets inside strings do
// not count. One pass, no allocation; the text need not be valid JSON.
bool json_text_too_deep(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The same bound for a value already built; walks it with an explicit stack, never by recursion.
bool json_too_deep(const nlohmann::json& value, std::size_t limit = kMaxJsonDepth);
bool json_too_deep(const nlohmann::ordered_json& value, std::size_t limit = kMaxJsonDepth);

// Parses outside text: the error is kJsonTooDeep past the bound (checked before parsing), else the parser's
// own message.
std::expected<nlohmann::json, std::string> parse_json_bounded(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Json::parse(text, nullptr, false) for ordered JSON (a discarded value when the text is not JSON), with each
// string moved out of the parser instead of copied: a page's 30 MiB argument is then built once.
nlohmann::ordered_json parse_ordered_json_or_discarded(std::string_view text);

template <class Json>
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace util
