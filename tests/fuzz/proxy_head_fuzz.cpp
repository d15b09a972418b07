// A browser's request head at the blocking proxy: where it ends (whole, and read in pieces), its destination
// and the form its name is compared in, the rewritten plain request, and a chunked body followed across
// arbitrary splits (the input's first byte says where to split). The rewritten head must be one head in CR LF lines
// whatever line ends came in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/blocker.hpp"
#include "proxy/connection.hpp"
#include "proxy/plain_request.hpp"

using namespace app_lib::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t end = find_head_end(text);
  std::size_t found = std::string_view::npos;
  for (std::size_t read = 0; read < text.size() && found == std::string_view::npos; read += step)
    found = find_head_end(text.substr(0, std::min(text.size(), read + step)), read);
  if (found != end) __builtin_trap();  // a reader in pieces and one look at the whole disagree
  const std::string_view head = end == std::string_view::npos ? text : text.substr(0, end);
  const auto line = first_line_of(head);
  const auto host = parse_target_host(line, head);
  (void)target_of(host, line.starts_with("CONNECT "));
  (void)request_form(host_name_of(host));  // the bytes of any request reach ICU
  (void)hosts_agree(line, head);
  auto plain = prepare_plain_request(text);
  if (plain) {
    const std::string_view out = plain->head;
    if (has_lone_cr(head) || find_head_end(out) != out.size()) __builtin_trap();  // one head, ending where it should
    for (std::size_t lf = out.find('\n'); lf != std::string_view::npos; lf = out.find('\n', lf + 1))
      if (lf == 0 || out[lf - 1] != '\r') __builtin_trap();  // a bare LF went out
  }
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
