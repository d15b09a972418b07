/*
 * Keeps the discovered-peer table. record_beacon turns each accepted beacon into a candidate and
 * merges it under the table's write lock. age_discovered_peers only flips stale entries offline,
 * and entries are removed only when a new peer meets a full table. list_discovered_peers reads the
 * table and the tokens together and derives isOnline and isPaired at read time. The stored flags
 * only decide whether a writer raises the change event, which it does after its lock scope has
 * closed.
 */
#include "lan_storage/peers/peer_table.hpp"

#include <algorithm>

#include "lan_storage/peers/peer_client.hpp"
#include "util/ascii.hpp"

namespace app_lib::lan_storage {

namespace {

// Only the fields the front end shows are compared, without the times, because lastSeen differs on
// every beacon and would otherwise make each beacon an event.
bool same_fields(const DiscoveredPeer& a, const DiscoveredPeer& b) {
  return a.deviceName == b.deviceName && a.hostIp == b.hostIp && a.port == b.port && a.mountsCount == b.mountsCount &&
         a.authMode == b.authMode;
}

// Changes the table; true when the front end should hear of it.
bool apply_beacon(DiscoveredPeers& peers, DiscoveredPeer candidate, std::uint64_t now) {
  auto it = peers.find(candidate.peerId);
  // A known peer always gets through. Only a new one meeting 64 entries triggers a prune, which
  // may also remove entries that age_discovered_peers had only marked offline.
  if (it == peers.end() && peers.size() >= kMaxDiscoveredPeers) {
    prune_stale_peers(peers, now);
    if (peers.size() >= kMaxDiscoveredPeers) return false;  // the peers already known win
  }
  if (it == peers.end()) {
    std::string key = candidate.peerId;
    peers.emplace(std::move(key), std::move(candidate));
    return true;
  }
  DiscoveredPeer& known = it->second;
  // A peer coming back from offline counts as a change even with identical fields, so the front
  // end hears that it returned.
  const bool changed = !same_fields(known, candidate) || !known.isOnline;
  if (changed) {
    known.deviceName = std::move(candidate.deviceName);
    known.hostIp = std::move(candidate.hostIp);
    known.port = candidate.port;
    known.mountsCount = candidate.mountsCount;
    known.authMode = std::move(candidate.authMode);
    known.isOnline = true;
  }
  // Both times are refreshed on every beacon, changed or not. A beacon that only refreshes them
  // returns false and raises no event.
  known.lastSeen = candidate.lastSeen;
  known.lastSeenSteady = now;
  return changed;
}

}  // namespace

// Example: last_seen 100 and now 125 give 25, which is at least kPeerOfflineAge. Now 95 gives 0
// rather than wrapping round the unsigned range.
std::uint64_t peer_age(std::uint64_t last_seen, std::uint64_t now) { return now > last_seen ? now - last_seen : 0; }

void prune_stale_peers(DiscoveredPeers& table, std::uint64_t now) {
  std::erase_if(table,
                [now](const auto& entry) { return peer_age(entry.second.lastSeenSteady, now) >= kPeerOfflineAge; });
}

void record_beacon(DiscoveredPeersLock& table, ListenerSlot& listener, const UdpBeaconPacket& beacon,
                   std::string host_ip, const util::Clock& clock) {
  // The steady time is read once, so the stored lastSeenSteady and any prune inside apply_beacon
  // agree on the same now.
  const std::uint64_t now = steady_seconds(clock);
  DiscoveredPeer candidate{.peerId = beacon.peerId,
                           .deviceName = beacon.name,
                           .hostIp = std::move(host_ip),
                           .port = beacon.port,
                           .mountsCount = beacon.mounts,
                           .authMode = beacon.auth,
                           .lastSeen = unix_now(clock),
                           .isOnline = true,
                           .isPaired = false,
                           .lastSeenSteady = now};
  bool changed = false;
  {
    // The inner block ends the write lock before the listener is invoked.
    auto peers = table.write();
    if (!peers) return;
    changed = apply_beacon(**peers, std::move(candidate), now);
  }
  if (changed) invoke_event_listener(listener, kPeersChangedEvent, "");
}

void age_discovered_peers(DiscoveredPeersLock& table, ListenerSlot& listener, const util::Clock& clock) {
  bool changed = false;
  {
    auto peers = table.write();
    if (!peers) return;
    const std::uint64_t now = steady_seconds(clock);
    for (auto& [id, peer] : **peers) {
      // The entry stays in the table and only the flag changes. An entry already offline is not
      // counted again.
      if (peer.isOnline && peer_age(peer.lastSeenSteady, now) >= kPeerOfflineAge) {
        peer.isOnline = false;
        changed = true;
      }
    }
  }
  if (changed) invoke_event_listener(listener, kPeersChangedEvent, "");
}

bool is_token_for_host(const PeerToken& token, std::string_view host) {
  return util::ascii_iequals(token.host, peer_connection_host(host));
}

std::expected<std::vector<DiscoveredPeer>, std::string> list_discovered_peers(DiscoveredPeersLock& table,
                                                                              PeerTokensLock& tokens,
                                                                              const util::Clock& clock) {
  // Both read locks are held for the whole listing, the table's taken first and then the tokens'.
  auto peers = table.read();
  if (!peers) return std::unexpected(std::string(util::kPoisonedLockMessage));
  auto held = tokens.read();
  if (!held) return std::unexpected(std::string(util::kPoisonedLockMessage));
  const std::uint64_t now = steady_seconds(clock);
  std::vector<DiscoveredPeer> list;
  list.reserve((*peers)->size());
  for (const auto& [id, peer] : **peers) {
    DiscoveredPeer& copy = list.emplace_back(peer);
    // Derived from age at read time, so an entry the ager has not reached yet still shows offline
    // once 20 s have passed.
    copy.isOnline = peer_age(peer.lastSeenSteady, now) < kPeerOfflineAge;
    const auto token = (*held)->find(peer.peerId);
    // A token counts only when it is stored under this peerId and was obtained from the host the
    // peer now announces. A peer that moved address shows as unpaired.
    copy.isPaired = token != (*held)->end() && is_token_for_host(token->second, peer.hostIp);
  }
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is the order wanted here.
  std::stable_sort(list.begin(), list.end(), [](const DiscoveredPeer& a, const DiscoveredPeer& b) {
    // Online entries come first; for example, an online "b" precedes an offline "a". stable_sort
    // keeps table order for equal names.
    if (a.isOnline != b.isOnline) return a.isOnline;
    return a.deviceName < b.deviceName;
  });
  return list;
}

std::expected<std::vector<DiscoveredPeer>, std::string> lan_get_discovered_peers(LanLockerState& state) {
  return list_discovered_peers(*state.discoveredPeers, *state.peerTokens, state.clock());
}

// lastSeenSteady is left out. The ordered_json object keeps the insertion order below.
Json serialize_discovered_peer(const DiscoveredPeer& p) {
  Json o = Json::object();
  o["peerId"] = p.peerId;
  o["deviceName"] = p.deviceName;
  o["hostIp"] = p.hostIp;
  o["port"] = p.port;
  o["mountsCount"] = p.mountsCount;
  o["authMode"] = p.authMode;
  o["lastSeen"] = p.lastSeen;
  o["isOnline"] = p.isOnline;
  o["isPaired"] = p.isPaired;
  return o;
}

Json to_json(const DiscoveredPeer& peer) { return serialize_discovered_peer(peer); }

}  // namespace app_lib::lan_storage
