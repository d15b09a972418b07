/*
 * Serves the pairing admin calls over the shared locker state. Each call takes the pending-pairs
 * or authorized-peers lock and reports a poisoned lock as an error string. Entries are filtered by
 * their steady-second deadline, and a LAN event is emitted when something was removed.
 */
#include "lan_storage/server/pair_admin.hpp"

namespace app_lib::lan_storage {

namespace {

std::unexpected<std::string> poisoned() { return std::unexpected(std::string(util::kPoisonedLockMessage)); }

}  // namespace

std::vector<PendingPairRequest> collect_unexpired_pair_requests(const PendingPairs& pending, std::uint64_t now) {
  std::vector<PendingPairRequest> out;
  for (const auto& [peer, entry] : pending)
    if (now < entry.deadline) out.push_back(entry.request);
  return out;
}

std::vector<AuthorizedPeer> collect_unexpired_authorized_peers(const AuthorizedPeers& peers, std::uint64_t now) {
  std::vector<AuthorizedPeer> out;
  for (const auto& [token, issued] : peers)
    if (now < issued.deadline) out.push_back(issued.peer);
  return out;
}

std::expected<std::vector<PendingPairRequest>, std::string> lan_get_pending_pair_requests(const LanLockerState& state) {
  auto table = state.pendingPairs->read();
  if (!table) return poisoned();
  return collect_unexpired_pair_requests(**table, steady_seconds(state.clock()));
}

std::expected<std::vector<AuthorizedPeer>, std::string> lan_get_authorized_peers(const LanLockerState& state) {
  auto table = state.authorizedPeers->read();
  if (!table) return poisoned();
  return collect_unexpired_authorized_peers(**table, steady_seconds(state.clock()));
}

std::expected<bool, std::string> lan_reject_pair_request(const LanLockerState& state, std::string_view peerId) {
  bool removed = false;
  {
    auto table = state.pendingPairs->write();
    if (!table) return poisoned();
    removed = (*table)->erase(std::string(peerId)) > 0;
  }
  if (removed) {
    Json payload = Json::object();
    payload["peerId"] = peerId;
    emit_lan_event(state, "lan-pair-request-rejected", json_text(payload));
  }
  return removed;
}

std::expected<bool, std::string> lan_revoke_peer(const LanLockerState& state, std::string_view peerId) {
  auto table = state.authorizedPeers->write();
  if (!table) return poisoned();
  const bool tokens_removed =
      std::erase_if(**table, [peerId](const auto& entry) { return entry.second.peer.peerId == peerId; }) > 0;
  bool own_token_removed = false;
  // A poisoned peer-tokens lock is skipped instead of failing the call. The authorized table's
  // result alone then decides `removed`.
  if (auto own = state.peerTokens->write()) own_token_removed = (*own)->erase(std::string(peerId)) > 0;
  const bool removed = tokens_removed || own_token_removed;
  if (removed) emit_lan_event(state, "lan-revocation-check", "{}");
  return removed;
}

}  // namespace app_lib::lan_storage
