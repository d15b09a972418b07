#pragma once
// The discovered-peer table: one record per other copy whose beacon was accepted, refreshed by each beacon,
// aged by the beacon sender, capped at 64 entries, and listed for the front end. Every change the front end
// should see raises "lan-peers-changed" (no payload) after the table's lock is released.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "lan_storage/peers/beacon.hpp"
#include "lan_storage/state.hpp"

namespace app_lib::lan_storage {

inline constexpr std::size_t kMaxDiscoveredPeers = 64;
inline constexpr std::uint64_t kPeerOfflineAge = 20;  // seconds since the last beacon
inline constexpr std::string_view kPeersChangedEvent = "lan-peers-changed";

using DiscoveredPeersLock = util::PoisonableSharedMutex<DiscoveredPeers>;

// Ages are measured on the steady clock (lastSeenSteady and util::steady_seconds), so a step of the wall
// clock changes none; lastSeen keeps the wall clock's time for display.

// Seconds since `last_seen`; 0 when it lies in the future.
std::uint64_t peer_age(std::uint64_t last_seen, std::uint64_t now);

// Removes every entry 20 s old or older (steady seconds), online or not. The caller holds the write lock.
void prune_stale_peers(DiscoveredPeers& table, std::uint64_t now);

// Records an accepted beacon from `host_ip`, seen now by `clock`. A new peer meeting a full table is dropped
// unless pruning made room. A poisoned table drops the beacon.
void record_beacon(DiscoveredPeersLock& table, ListenerSlot& listener, const UdpBeaconPacket& beacon,
                   std::string host_ip, const util::Clock& clock);

// Marks every online entry 20 s old or older offline; one event however many went.
void age_discovered_peers(DiscoveredPeersLock& table, ListenerSlot& listener, const util::Clock& clock);

// Whether the token stored for a peer may go to, and counts for, `host`: it was obtained from that address.
bool is_token_for_host(const PeerToken& token, std::string_view host);

// Every discovered peer with isOnline and isPaired computed afresh, online ones first, then by device name
// (bytes); fails with the poisoned-lock text.
std::expected<std::vector<DiscoveredPeer>, std::string> lan_get_discovered_peers(LanLockerState& state);
std::expected<std::vector<DiscoveredPeer>, std::string> list_discovered_peers(DiscoveredPeersLock& table,
                                                                              PeerTokensLock& tokens,
                                                                              const util::Clock& clock);

// The listing's JSON form, compact, fields in declaration order.
Json serialize_discovered_peer(const DiscoveredPeer& peer);
Json to_json(const DiscoveredPeer& peer);

}  // namespace app_lib::lan_storage
