#pragma once
#include <string>
#include <string_view>

namespace util {

// A query value as browsers and peers write it: "%" and two hex digits give one byte, "+" gives a space, any
// other byte (a "%" without two hex digits after it too) stays as written. The bytes are then read as UTF-8
// with U+FFFD for invalid sequences.
std::string percent_decode_query_value(std::string_view raw);

}  // namespace util
