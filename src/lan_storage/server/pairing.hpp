#pragma once
// PIN pairing: the two open routes that turn a pairing request and its PIN into an access token, the PIN and
// token generators, and the pruning of expired entries. The routes are plain functions from a body to a
// reply, so they are tested without sockets.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lan_storage/server/http_reply.hpp"
#include "lan_storage/state.hpp"
#include "util/random.hpp"

namespace app_lib::lan_storage {

inline constexpr std::uint64_t kPairRequestLifetime = 300;
inline constexpr std::uint64_t kMaxFailedPinAttempts = 5;
inline constexpr std::size_t kMaxPendingPairRequests = 10;
inline constexpr std::uint64_t kTokenLifetime = 86400;
inline constexpr std::size_t kMaxPairTextBytes = 64;
inline constexpr std::size_t kTokenRandomBytes = 24;
inline constexpr std::string_view kTokenPrefix = "vorna_tok_";

// What the pairing routes work on; the connection task fills it from its own handles.
struct PairingParts {
  PendingPairsLock& pending;
  AuthorizedPeersLock& authorized;
  ListenerSlot& listener;
  ServerEnv& env;
};

// Six decimal digits from 4 random bytes (little-endian, modulo 900000, plus 100000).
std::expected<std::string, std::string> generate_pin(util::Random& random);
// "vorna_tok_" + 48 lower-case hexadecimal digits from 24 random bytes.
std::expected<std::string, std::string> generate_peer_token(util::Random& random);
void append_hex_bytes(std::span<const std::byte> bytes, std::string& out);

// Keep only the entries whose deadline is later than now (steady seconds, util::steady_seconds).
void prune_expired_pair_requests(PendingPairs& pending, std::uint64_t now);
void prune_expired_authorized_peers(AuthorizedPeers& peers, std::uint64_t now);

// 1 to 64 bytes and no control character.
bool is_valid_pair_text(std::string_view text);
// Looks at every byte of equal-length PINs whatever the first difference.
bool pins_match(std::string_view a, std::string_view b);

// POST /api/pair/request and POST /api/pair/verify. `from_address` is the caller's IP address as text: a
// request remembers it, and only a verification from the same address can use the request.
JsonReply pair_request_route(const PairingParts& parts, std::string_view body, std::string_view from_address);
JsonReply pair_verify_route(const PairingParts& parts, std::string_view body, std::string_view from_address);

}  // namespace app_lib::lan_storage
