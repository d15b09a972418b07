/*
 * Builds the pairing and fetch requests for a peer, sends each through lan_http_request and turns
 * the reply into records or a fault text. Pairing takes two calls: lan_request_pair announces this
 * device, and lan_verify_pair sends the PIN and, on success, stores the returned token in the
 * state's peer-token table under the target's peer id with the bracket-stripped host. The fetches
 * look that token up through stored_token_for, which gives it only for the host it was stored
 * with. Every public fetch first takes a turn from the state's peer_fetches, and the JSON variants
 * also build their JSON and destroy the records before that turn ends.
 */
#include "lan_storage/peers/peer_commands.hpp"

#include "lan_storage/freed_memory.hpp"
#include "lan_storage/peers/peer_client.hpp"
#include "lan_storage/peers/peer_replies.hpp"
#include "lan_storage/peers/peer_table.hpp"
#include "lan_storage/text.hpp"
#include "util/percent.hpp"

namespace app_lib::lan_storage {

namespace {

using Fault = std::unexpected<std::string>;

// what must end with its own separator, e.g. "Pair request failed with HTTP " plus 403 gives "Pair
// request failed with HTTP 403: " and the body.
std::string failed_with(std::string_view what, std::uint16_t status, std::string_view body) {
  return std::string(what) + std::to_string(status) + ": " + std::string(body);
}

}  // namespace

std::string pair_request_body(std::string_view device_name, std::string_view peer_id) {
  Json o = Json::object();
  o["deviceName"] = device_name;
  o["peerId"] = peer_id;
  return json_text(o);
}

std::string verify_request_body(std::string_view peer_id, std::string_view pin) {
  Json o = Json::object();
  o["peerId"] = peer_id;
  o["pin"] = pin;
  return json_text(o);
}

std::string tree_request_path(std::string_view mount_id) {
  return "/api/tree?mount_id=" + util::percent_encode_query_value(mount_id);
}

std::optional<std::string> stored_token_for(PeerTokensLock& tokens, const std::string& peer_id, std::string_view host) {
  auto held = tokens.read();
  // A poisoned table reads as having no token, so the request goes out without one.
  if (!held) return std::nullopt;
  const auto it = (*held)->find(peer_id);
  // An entry whose host does not match, under is_token_for_host, is ignored rather than sent to
  // another address.
  if (it == (*held)->end() || !is_token_for_host(it->second, host)) return std::nullopt;
  return it->second.token;
}

asio::awaitable<std::expected<PairRequestResponse, std::string>> lan_request_pair(LanLockerState& state,
                                                                                  std::string host_ip,
                                                                                  std::uint16_t port) {
  // Sent without a token: pairing is what obtains one.
  std::string body = pair_request_body(state.deviceName, state.peerId);
  auto exchange = lan_http_request(std::move(host_ip), port, "POST", "/api/pair/request", std::move(body), std::nullopt,
                                   state.options().peer_client);
  auto reply = co_await std::move(exchange);
  // Transport faults pass through with the client's own text; any status other than 200 fails with
  // the reply body in the message.
  if (!reply) co_return Fault(reply.error());
  if (reply->status != 200) co_return Fault(failed_with("Pair request failed with HTTP ", reply->status, reply->body));
  auto record = read_pair_request_response(reply->body);
  if (!record) co_return Fault("Failed to parse response: " + record.error());
  co_return std::move(*record);
}

asio::awaitable<std::expected<PairVerifyResponse, std::string>> lan_verify_pair(LanLockerState& state,
                                                                                std::string host_ip, std::uint16_t port,
                                                                                std::string target_peer_id,
                                                                                std::string pin) {
  std::string body = verify_request_body(state.peerId, trim_unicode_white_space(pin));
  // Computed before host_ip is moved into the request, in the same bracket-free form connect_peer
  // was given.
  const std::string bound_host = peer_connection_host(host_ip);
  // A copy of the shared pointer keeps the table alive across the await.
  const std::shared_ptr<PeerTokensLock> tokens = state.peerTokens;
  auto exchange = lan_http_request(std::move(host_ip), port, "POST", "/api/pair/verify", std::move(body), std::nullopt,
                                   state.options().peer_client);
  auto reply = co_await std::move(exchange);
  if (!reply) co_return Fault(reply.error());
  if (reply->status != 200) co_return Fault(failed_with("Verification failed with HTTP ", reply->status, reply->body));
  auto record = read_pair_verify_response(reply->body);
  if (!record) co_return Fault("Failed to parse verify response: " + record.error());
  {
    // A pairing that cannot be kept is reported, not passed off as done.
    auto table = tokens->write();
    if (!table) co_return Fault(std::string(util::kPoisonedLockMessage));
    (**table).insert_or_assign(std::move(target_peer_id), PeerToken{record->token, bound_host});
  }
  co_return std::move(*record);
}

namespace {

asio::awaitable<std::expected<std::vector<PublicShareInfo>, std::string>> fetch_mounts(
    LanLockerState& state, std::string host_ip, std::uint16_t port, std::optional<std::string> target_peer_id) {
  std::optional<std::string> token;
  // Without a target peer id no lookup happens and the request carries no token.
  if (target_peer_id) token = stored_token_for(*state.peerTokens, *target_peer_id, host_ip);
  auto exchange = lan_http_request(std::move(host_ip), port, "GET", "/api/mounts", std::nullopt, std::move(token),
                                   state.options().peer_client);
  auto reply = co_await std::move(exchange);
  if (!reply) co_return Fault(reply.error());
  if (reply->status != 200)
    co_return Fault("Failed to fetch peer mounts (HTTP " + std::to_string(reply->status) + "): " + reply->body);
  auto shares = read_public_shares(reply->body);
  if (!shares) co_return Fault("Failed to parse peer mounts: " + shares.error());
  co_return std::move(*shares);
}

asio::awaitable<std::expected<TreeResponse, std::string>> fetch_tree(LanLockerState& state, std::string host_ip,
                                                                     std::uint16_t port, std::string target_peer_id,
                                                                     std::string mount_id) {
  // The tree fetch always looks up a token, since a peer id is required here.
  std::optional<std::string> token = stored_token_for(*state.peerTokens, target_peer_id, host_ip);
  auto exchange = lan_http_request(std::move(host_ip), port, "GET", tree_request_path(mount_id), std::nullopt,
                                   std::move(token), state.options().peer_client);
  auto reply = co_await std::move(exchange);
  if (!reply) co_return Fault(reply.error());
  // 401 gets a fixed UNAUTHORIZED text without the body; any other status but 200 carries the
  // body.
  if (reply->status == 401) co_return Fault("UNAUTHORIZED: Device not paired with host");
  if (reply->status != 200)
    co_return Fault("Failed to load folder tree (HTTP " + std::to_string(reply->status) + "): " + reply->body);
  auto tree = read_tree_response(reply->body);
  if (!tree) co_return Fault("Failed to parse peer tree: " + tree.error());
  co_return std::move(*tree);
}

}  // namespace

// Each fetch holds one of the state's turns from before it connects until its result is built.
asio::awaitable<std::expected<std::vector<PublicShareInfo>, std::string>> lan_fetch_peer_mounts(
    LanLockerState& state, std::string host_ip, std::uint16_t port, std::optional<std::string> target_peer_id) {
  // The turn in turn is released when this coroutine ends, after fetch_mounts has returned and its
  // result has been handed on.
  const std::shared_ptr<TaskTurns> turns = state.peer_fetches();
  auto turn = co_await turns->take();
  co_return co_await fetch_mounts(state, std::move(host_ip), port, std::move(target_peer_id));
}

asio::awaitable<std::expected<TreeResponse, std::string>> lan_fetch_peer_tree(LanLockerState& state,
                                                                              std::string host_ip, std::uint16_t port,
                                                                              std::string target_peer_id,
                                                                              std::string mount_id) {
  const std::shared_ptr<TaskTurns> turns = state.peer_fetches();
  auto turn = co_await turns->take();
  co_return co_await fetch_tree(state, std::move(host_ip), port, std::move(target_peer_id), std::move(mount_id));
}

asio::awaitable<std::expected<Json, std::string>> lan_fetch_peer_mounts_json(
    LanLockerState& state, std::string host_ip, std::uint16_t port, std::optional<std::string> target_peer_id) {
  const std::shared_ptr<TaskTurns> turns = state.peer_fetches();
  auto turn = co_await turns->take();
  auto shares = co_await fetch_mounts(state, std::move(host_ip), port, std::move(target_peer_id));
  // release_freed_memory runs on the failure path as well, before the error is returned and the
  // turn released.
  if (!shares) {
    release_freed_memory();
    co_return std::unexpected(std::move(shares.error()));
  }
  Json value = to_json(*shares);
  // Assigning an error destroys the records now, before release_freed_memory and before the turn
  // ends; the empty error text is never read.
  shares = std::unexpected(std::string());
  release_freed_memory();
  co_return value;
}

asio::awaitable<std::expected<Json, std::string>> lan_fetch_peer_tree_json(LanLockerState& state, std::string host_ip,
                                                                           std::uint16_t port,
                                                                           std::string target_peer_id,
                                                                           std::string mount_id) {
  const std::shared_ptr<TaskTurns> turns = state.peer_fetches();
  auto turn = co_await turns->take();
  // Same order as the mounts variant: fetch, build the JSON, drop the records, then release memory
  // within the turn.
  auto tree = co_await fetch_tree(state, std::move(host_ip), port, std::move(target_peer_id), std::move(mount_id));
  if (!tree) {
    release_freed_memory();
    co_return std::unexpected(std::move(tree.error()));
  }
  Json value = to_json(*tree);
  tree = std::unexpected(std::string());  // the records go before the turn does
  release_freed_memory();
  co_return value;
}

}  // namespace app_lib::lan_storage
