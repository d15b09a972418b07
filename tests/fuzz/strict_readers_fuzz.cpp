// The pairing bodies other devices send: both strict readers over the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lan_storage/server/pair_bodies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto pair = app_lib::lan_storage::read_pair_req(body);
  auto verify = app_lib::lan_storage::read_verify_req(body);
  // Both readers take the same grammar, so one can refuse only what the other refuses too or lacks a field for.
  if (pair && verify && pair->peerId != verify->peerId) __builtin_trap();
  return 0;
}
