#pragma once
// Discovery: the beacon listener records the other copies' beacons in the discovered-peer table, and the
// beacon sender announces this copy every cycle while its locker server runs and ages the table. Both start
// once, with lan_init_discovery, and run until the state goes (its stop sender is dropped then).
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "lan_storage/peers/peer_table.hpp"
#include "lan_storage/state.hpp"
#include "runtime/broadcast.hpp"

namespace app_lib::lan_storage {

// What the two tasks hold instead of the state.
struct DiscoveryParts {
  std::string peer_id;
  std::string device_name;
  std::shared_ptr<ServerInfoLock> server_info;
  std::shared_ptr<AuthModeLock> auth_mode;
  std::shared_ptr<DiscoveredPeersLock> peers;
  std::shared_ptr<ListenerSlot> listener;
  std::shared_ptr<const util::Clock> clock;
  DiscoverySettings settings;
};

using DiscoveryStop = runtime::BroadcastReceiver<std::monostate>;

// Starts both tasks on the caller's runtime (else the shared one) the first time; later calls do nothing.
// Never fails.
std::expected<void, std::string> lan_init_discovery(LanLockerState& state);

DiscoveryParts discovery_parts(const LanLockerState& state);

// The sender: a socket on 0.0.0.0:0 with SO_BROADCAST (none when that bind fails: then it only ages).
asio::awaitable<void> beacon_broadcast_task(DiscoveryParts parts, DiscoveryStop stop);
// The listener: 0.0.0.0 on the listen port. A bind failure prints one line on standard error and ends it.
asio::awaitable<void> beacon_listener_task(DiscoveryParts parts, DiscoveryStop stop);

}  // namespace app_lib::lan_storage
