// A browser's request head at the blocking proxy: its destination, the rewritten plain request, and a chunked
// body followed across arbitrary splits (the input's first byte says where to split).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/connection.hpp"
#include "proxy/plain_request.hpp"

using namespace app_lib::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto line = first_line_of(text);
  const auto host = parse_target_host(line, text);
  (void)target_of(host, line.starts_with("CONNECT "));
  auto plain = prepare_plain_request(text);
  if (plain && plain->framing == BodyFraming::Chunked) {
    ChunkedBodyScanner scanner;
    std::string_view rest = plain->rest;
    while (!rest.empty() && !scanner.done()) {
      const auto piece = rest.substr(0, step);
      auto used = scanner.feed(piece);
      if (!used) break;
      if (*used > piece.size()) __builtin_trap();  // more body than it was given
      rest.remove_prefix(piece.size());
    }
  }
  return 0;
}
