#pragma once
// Discovery settings for tests that run the setup hook without meaning to discover anything: the listener on
// a port the system picks (nobody sends there) and beacons to a closed loopback port, never the fixed beacon
// port or a broadcast address of the test machine's network.
#include <string>
#include <vector>

#include "lan_storage/peer_settings.hpp"

namespace testsupport {

inline app_lib::lan_storage::DiscoverySettings quiet_discovery() {
  app_lib::lan_storage::DiscoverySettings s;
  s.listen_port = 0;
  s.target_port = 9;
  s.broadcast_address = "127.0.0.1";
  return s;
}

// The same for a program started by a test (lan_storage/environment.hpp).
inline std::vector<std::string> quiet_discovery_environment() {
  return {"VORNA_LAN_BEACON_PORT=0", "VORNA_LAN_BEACON_TARGET_PORT=9", "VORNA_LAN_BROADCAST_ADDRESS=127.0.0.1"};
}

}  // namespace testsupport
