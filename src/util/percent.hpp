#pragma once
#include <string>
#include <string_view>

namespace util {

// A query value as browsers and peers write it: "%" and two hex digits give one byte, "+" gives a space, any
// other byte (a "%" without two hex digits after it too) stays as written. The bytes are then read as UTF-8
// with U+FFFD for invalid sequences.
std::string percent_decode_query_value(std::string_view raw);

// The other way (RFC 3986): every byte but the unreserved ones (A-Z, a-z, 0-9, "-", ".", "_", "~") becomes "%"
// and two upper-case hex digits.
std::string percent_encode_query_value(std::string_view text);

}  // namespace util
