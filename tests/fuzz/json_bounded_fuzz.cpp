// Outside JSON text: the nesting check and the bounded parse must never crash, and anything the parse accepts
// must survive the recursive operations (copy, dump, compare) the bound exists for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = util::parse_json_bounded(text);
  if (!parsed) return 0;
  if (util::json_too_deep(*parsed)) __builtin_trap();  // the text check let a deeper value through
  auto copy = *parsed;
  auto dumped = util::dump_json(copy);
  if (!(copy == *parsed) || dumped.empty()) __builtin_trap();
  return 0;
}
