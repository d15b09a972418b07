#pragma once
#include <string>
#include <string_view>

namespace util {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, writing U+FFFD for each maximal invalid subpart (the same replacement rule browsers
// and most runtimes use), so outside bytes can always be shown or put into JSON.
std::string from_utf8_lossy(std::string_view bytes);

}  // namespace util
