#pragma once
// Pairing with another copy's locker server and fetching its shares and folder trees, each through one call
// of the peer client. A token is kept under the peer id given to the verification, bound to the address it was
// obtained from, and sent to that address only.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_storage/records.hpp"
#include "lan_storage/state.hpp"

namespace app_lib::lan_storage {

asio::awaitable<std::expected<PairRequestResponse, std::string>> lan_request_pair(LanLockerState& state,
                                                                                  std::string host_ip,
                                                                                  std::uint16_t port);
// Sends the PIN trimmed of white space; a 200 reply that reads stores its token, whatever its status says.
asio::awaitable<std::expected<PairVerifyResponse, std::string>> lan_verify_pair(LanLockerState& state,
                                                                                std::string host_ip, std::uint16_t port,
                                                                                std::string target_peer_id,
                                                                                std::string pin);
// Without a peer id (or without a token for it at this address) the request goes without a token.
asio::awaitable<std::expected<std::vector<PublicShareInfo>, std::string>> lan_fetch_peer_mounts(
    LanLockerState& state, std::string host_ip, std::uint16_t port, std::optional<std::string> target_peer_id);
asio::awaitable<std::expected<TreeResponse, std::string>> lan_fetch_peer_tree(LanLockerState& state,
                                                                              std::string host_ip, std::uint16_t port,
                                                                              std::string target_peer_id,
                                                                              std::string mount_id);

// The two fetches with their results already in the JSON form the command replies with, made within the
// fetch's turn: that form costs several times the records, so it counts against the same bound.
asio::awaitable<std::expected<Json, std::string>> lan_fetch_peer_mounts_json(LanLockerState& state, std::string host_ip,
                                                                             std::uint16_t port,
                                                                             std::optional<std::string> target_peer_id);
asio::awaitable<std::expected<Json, std::string>> lan_fetch_peer_tree_json(LanLockerState& state, std::string host_ip,
                                                                           std::uint16_t port,
                                                                           std::string target_peer_id,
                                                                           std::string mount_id);

// The request bodies: compact, keys in byte order.
std::string pair_request_body(std::string_view device_name, std::string_view peer_id);
std::string verify_request_body(std::string_view peer_id, std::string_view pin);
// "/api/tree?mount_id=" and the id percent-encoded.
std::string tree_request_path(std::string_view mount_id);
// The token kept for the peer when it was obtained from `host`; nothing otherwise (also for a poisoned table).
std::optional<std::string> stored_token_for(PeerTokensLock& tokens, const std::string& peer_id, std::string_view host);

}  // namespace app_lib::lan_storage
