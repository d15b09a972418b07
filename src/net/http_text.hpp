#pragma once
// Pieces of HTTP/1.1 text that every server of the program reads the same way. What a server then makes of
// a head (its trimming, case rules and limits) stays with it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace net {

// The text up to the first LF, less a CR before it.
std::string_view first_line_of(std::string_view text);

// Calls f(line) for each line split at LF, without the LF and a CR before it, until f returns false; a final
// LF opens no line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
    start = next;
  }
}

// An unsigned 64-bit decimal with one optional leading "+"; nothing for anything else or an overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The text before and after the first CR LF CR LF; nothing when there is none.
std::optional<std::pair<std::string_view, std::string_view>> split_head_body(std::string_view text);
// The path and the query text of a target at its first "?"; nothing when there is no "?".
std::optional<std::pair<std::string_view, std::string_view>> split_request_target(std::string_view target);

}  // namespace net
