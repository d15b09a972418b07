#pragma once
// Text handed to the system as a C string. The call would stop at the first NUL and quietly act on a
// shorter path or argument than the one given, so such text is refused before it gets there.
#include <string_view>

namespace util {

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace util
