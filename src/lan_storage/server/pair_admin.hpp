#pragma once
// The host user's say over pairing: list and reject pending requests, list and revoke authorised peers.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lan_storage/state.hpp"

namespace app_lib::lan_storage {

// The live entries (now, in steady seconds, before their deadline), in the table's order; expired ones are
// hidden, not removed.
std::vector<PendingPairRequest> collect_unexpired_pair_requests(const PendingPairs& pending, std::uint64_t now);
std::vector<AuthorizedPeer> collect_unexpired_authorized_peers(const AuthorizedPeers& peers, std::uint64_t now);

std::expected<std::vector<PendingPairRequest>, std::string> lan_get_pending_pair_requests(const LanLockerState& state);
std::expected<std::vector<AuthorizedPeer>, std::string> lan_get_authorized_peers(const LanLockerState& state);

// True when that peer's request (live or expired) was removed; then raises "lan-pair-request-rejected".
std::expected<bool, std::string> lan_reject_pair_request(const LanLockerState& state, std::string_view peerId);

// Removes every token issued to the peer and this device's own token for it; true when anything went, and
// then raises "lan-revocation-check" while the token table is still locked, so no request or stream checks a
// token in between.
std::expected<bool, std::string> lan_revoke_peer(const LanLockerState& state, std::string_view peerId);

}  // namespace app_lib::lan_storage
