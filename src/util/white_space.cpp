#include "util/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace util {

std::vector<std::string_view> split_unicode_white_space(std::string_view text, std::size_t max_pieces) {
  std::vector<std::string_view> pieces;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  int32_t start = -1;
  while (i < length && pieces.size() < max_pieces) {
    const int32_t here = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      pieces.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(here - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = here;
    }
  }
  if (start >= 0 && pieces.size() < max_pieces)
    pieces.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length - start)));
  return pieces;
}

}  // namespace util
