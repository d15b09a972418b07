// Another copy's reply to our peer client: the head and body reader fed in pieces as the reads would bring
// them (the first byte sets the piece size), then every record reader over the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lan_storage/peers/peer_client.hpp"
#include "lan_storage/peers/peer_replies.hpp"

using namespace app_lib::lan_storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 128;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  PeerReplyReader reader;
  while (!rest.empty() && !reader.complete()) {
    const std::size_t n = std::min({step, rest.size(), reader.next_read_size()});
    if (n == 0) break;
    if (reader.add(rest.substr(0, n))) return 0;  // a limit was passed: the call fails with that text
    rest.remove_prefix(n);
  }
  if (!reader.complete()) {
    if (reader.timed_out()) return 0;
  }
  const auto reply = reader.result();
  (void)read_pair_request_response(reply.body);
  (void)read_pair_verify_response(reply.body);
  (void)read_public_shares(reply.body);
  (void)read_tree_response(reply.body);
  return 0;
}
