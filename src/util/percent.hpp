#pragma once
#include <string>
#include <string_view>
#include <utility>

namespace util {

// A query value as browsers and peers write it: "%" and two hex digits give one byte, "+" gives a space, any
// other byte (a "%" without two hex digits after it too) stays as written. The bytes are then read as UTF-8
// with U+FFFD for invalid sequences.
std::string percent_decode_query_value(std::string_view raw);

// The other way (RFC 3986): every byte but the unreserved ones (A-Z, a-z, 0-9, "-", ".", "_", "~") becomes "%"
// and two upper-case hex digits.
std::string percent_encode_query_value(std::string_view text);

// A query as a map: the pieces between "&" (empty ones skipped), each split at its first "="; the key as
// written, the value through percent_decode_query_value (empty without "="); a later key replaces an earlier.
template <class Map>
Map parse_query_pairs(std::string_view query) {
  Map pairs;
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      std::string value =
          eq == std::string_view::npos ? std::string() : percent_decode_query_value(piece.substr(eq + 1));
      pairs.insert_or_assign(std::string(piece.substr(0, eq)), std::move(value));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace util
