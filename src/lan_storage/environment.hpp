#pragma once
// The locker settings a process takes from its environment, so that two copies on one machine (tests) can use
// their own ports:
//   VORNA_LAN_SERVER_PORT          the port a server start without one tries first (default 42880)
//   VORNA_LAN_BEACON_PORT          the port the beacon listener binds (default 42881; 0: any)
//   VORNA_LAN_BEACON_TARGET_PORT   the port beacons are sent to (default 42881)
//   VORNA_LAN_BROADCAST_ADDRESS    the IPv4 address beacons are sent to (default 255.255.255.255)
#include <functional>
#include <string>
#include <vector>

#include "lan_storage/state.hpp"

namespace app_lib::lan_storage {

using EnvironmentLookup = std::function<const char*(const char* name)>;

// The default options with the settings above replaced where the environment names them. A value that cannot
// be read keeps its default; each such value adds one line to `problems`.
LanLockerOptions locker_options_from_environment(const EnvironmentLookup& lookup,
                                                 std::vector<std::string>* problems = nullptr);

}  // namespace app_lib::lan_storage
