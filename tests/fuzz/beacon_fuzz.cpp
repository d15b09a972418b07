// A datagram on the beacon port, from anyone on the network: read, judged, and written back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lan_storage/peers/beacon.hpp"

using namespace app_lib::lan_storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto beacon = read_beacon(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!beacon) return 0;
  (void)is_acceptable_beacon(*beacon, "vorna-1700000000000");
  // What we write, we read back as the same beacon.
  auto again = read_beacon(write_beacon(*beacon));
  if (!again || !(*again == *beacon)) __builtin_trap();
  return 0;
}
