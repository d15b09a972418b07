/*
 * Small readers of HTTP text that return views into the caller's text, so the text must outlive
 * what they return.
 */
#include "net/http_text.hpp"

namespace net {

std::string_view first_line_of(std::string_view text) {
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // Only one "+" is dropped, so "+" alone and "++1" both fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiply: with value 1844674407370955161, (UINT64_MAX - 6) / 10
    // is 1844674407370955160, so a 6 is refused while a 5 reaches UINT64_MAX exactly.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::pair<std::string_view, std::string_view>> split_head_body(std::string_view text) {
  constexpr std::string_view kHeadEnd = "\r\n\r\n";
  const std::size_t at = text.find(kHeadEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + kHeadEnd.size())};
}

std::optional<std::pair<std::string_view, std::string_view>> split_request_target(std::string_view target) {
  const std::size_t at = target.find('?');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{target.substr(0, at), target.substr(at + 1)};
}

}  // namespace net
