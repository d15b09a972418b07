/*
 * Serves the two open pairing routes and their helpers. The request route trims and checks the
 * body. Then, under the pending table's write lock, it either answers with the peer's open request
 * or creates one with a fresh PIN. The verify route makes its token first. Under the same lock it
 * checks address, deadline, tries and PIN, and removes the request once the PIN matches. It then
 * stores the token in the authorised table under that table's own lock. Each entry keeps unix
 * times for its record and a steady-seconds deadline for expiry.
 */
#include "lan_storage/server/pairing.hpp"

#include <array>
#include <optional>

#include "lan_storage/server/pair_bodies.hpp"
#include "lan_storage/text.hpp"

namespace app_lib::lan_storage {

namespace {

constexpr std::string_view kInvalidBody = "Invalid JSON body";
constexpr std::string_view kInvalidPairText = "Invalid peerId or deviceName (1-64 printable chars required)";
constexpr std::string_view kStateLockFailed = "State lock failed";
constexpr std::string_view kCooldown =
    "Too many failed attempts. Pairing cooldown in effect. Please wait before requesting a new PIN.";
constexpr std::string_view kTooManyPending = "Too many pending pairing requests. Please wait or try again later.";
constexpr std::string_view kNewRequest =
    "Pairing requested. Please enter the 6-digit PIN displayed on the host device.";
constexpr std::string_view kActiveRequest =
    "Pairing request active. Please enter the PIN already displayed on the host device.";
constexpr std::string_view kBadPin = "Invalid or expired PIN code";
constexpr std::string_view kTooManyTries = "Too many failed attempts. Please request a new PIN.";
// A generator failure is reported, never papered over with a guessable value.
constexpr std::string_view kNoPin = "Failed to generate a pairing PIN";
constexpr std::string_view kNoToken = "Failed to generate an access token";

// Expiry times stay in range whatever the clock reads.
std::uint64_t later(std::uint64_t now, std::uint64_t seconds) {
  // Clamps instead of wrapping: now = UINT64_MAX - 10 with 300 seconds gives UINT64_MAX.
  return now > UINT64_MAX - seconds ? UINT64_MAX : now + seconds;
}

template <class Record>
JsonReply ok(const Record& record) {
  return {200, to_json_text(record)};
}

}  // namespace

void append_hex_bytes(std::span<const std::byte> bytes, std::string& out) {
  constexpr std::string_view digits = "0123456789abcdef";
  for (std::byte b : bytes) {
    // High nibble first, then low: byte 0xA3 appends "a3", so each byte adds exactly two
    // characters.
    const auto v = std::to_integer<unsigned>(b);
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 0xF]);
  }
}

std::expected<std::string, std::string> generate_pin(util::Random& random) {
  std::array<std::byte, 4> bytes{};
  if (auto r = random.fill(bytes); !r) return std::unexpected(r.error());
  std::uint32_t n = 0;
  // Little-endian: bytes {0x01, 0, 0, 0} give n = 1.
  for (std::size_t i = 0; i < bytes.size(); ++i) n |= std::to_integer<std::uint32_t>(bytes[i]) << (8 * i);
  // The result lies in 100000..999999, so it is always six digits; n = 1 gives "100001".
  return std::to_string(n % 900000 + 100000);
}

std::expected<std::string, std::string> generate_peer_token(util::Random& random) {
  std::array<std::byte, kTokenRandomBytes> bytes{};
  if (auto r = random.fill(bytes); !r) return std::unexpected(r.error());
  // 24 random bytes become 48 hex digits after the prefix.
  std::string token(kTokenPrefix);
  append_hex_bytes(bytes, token);
  return token;
}

void prune_expired_pair_requests(PendingPairs& pending, std::uint64_t now) {
  // An entry whose deadline equals now counts as expired and is removed.
  std::erase_if(pending, [now](const auto& entry) { return entry.second.deadline <= now; });
}

void prune_expired_authorized_peers(AuthorizedPeers& peers, std::uint64_t now) {
  std::erase_if(peers, [now](const auto& entry) { return entry.second.deadline <= now; });
}

bool is_valid_pair_text(std::string_view text) {
  // The limit counts bytes, not characters. Callers check the trimmed text, so a value made only
  // of white space fails as empty.
  return !text.empty() && text.size() <= kMaxPairTextBytes && !has_control_character(text);
}

bool pins_match(std::string_view a, std::string_view b) {
  // Lengths differ: no bytes are compared at all.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  // Keeps the compiler from ending the loop at the first difference.
  return *static_cast<volatile unsigned char*>(&diff) == 0;
}

JsonReply pair_request_route(const PairingParts& parts, std::string_view body, std::string_view from_address) {
  auto req = read_pair_req(body);
  if (!req) return json_error(400, kInvalidBody);
  // Both values are trimmed before they are checked and stored, so "  pc  " is kept as "pc".
  const std::string peer_id(trim_unicode_white_space(req->peerId));
  const std::string device_name(trim_unicode_white_space(req->deviceName));
  if (!is_valid_pair_text(peer_id) || !is_valid_pair_text(device_name)) return json_error(400, kInvalidPairText);
  const std::uint64_t now = unix_now(*parts.env.clock);
  const std::uint64_t steady = steady_seconds(*parts.env.clock);

  PendingPairRequest record;
  bool created = false;
  {
    auto table = parts.pending.write();
    if (!table) return json_error(500, kStateLockFailed);
    PendingPairs& pending = **table;
    // Pruning comes before the count check, so expired requests do not hold any of the
    // kMaxPendingPairRequests places.
    prune_expired_pair_requests(pending, steady);
    if (auto it = pending.find(peer_id); it != pending.end()) {
      PendingPair& open = it->second;
      // Asking again neither resets the tries nor moves the deadline. After five wrong PINs the
      // peer gets 429 until the entry's 300 seconds run out and it is pruned.
      if (open.request.failedAttempts >= kMaxFailedPinAttempts) return json_error(429, kCooldown);
      // Another machine naming the same (public) peer id gets the same answer but changes nothing.
      if (open.address == from_address) open.request.deviceName = device_name;
      record = open.request;
    } else {
      // At ten live requests only new peer ids are refused; peers that already have a request are
      // still answered above.
      if (pending.size() >= kMaxPendingPairRequests) return json_error(429, kTooManyPending);
      auto pin = generate_pin(*parts.env.random);
      if (!pin) return json_error(500, kNoPin);
      record.requestId = parts.env.request_ids.next("req_", *parts.env.clock);
      record.peerId = peer_id;
      record.deviceName = device_name;
      record.pin = std::move(*pin);
      record.createdAt = now;
      record.expiresAt = later(now, kPairRequestLifetime);
      record.failedAttempts = 0;
      // Keyed by the trimmed peer id, with the caller's address and a steady deadline that the
      // verify route checks.
      pending.emplace(peer_id, PendingPair{record, std::string(from_address), later(steady, kPairRequestLifetime)});
      created = true;
    }
  }
  // The PIN goes to this device's own front end only, never to the peers' event streams.
  if (created) invoke_event_listener(parts.listener, "lan-pairing-requested", to_json_text(record));
  // The reply never carries the PIN; only the wording differs between a new request and an open
  // one.
  return ok(PairRequestResponse{.status = "pending", .message = std::string(created ? kNewRequest : kActiveRequest)});
}

JsonReply pair_verify_route(const PairingParts& parts, std::string_view body, std::string_view from_address) {
  auto req = read_verify_req(body);
  if (!req) return json_error(400, kInvalidBody);
  const std::uint64_t now = unix_now(*parts.env.clock);
  const std::uint64_t steady = steady_seconds(*parts.env.clock);
  // Made before the table is touched: a generator failure then leaves the request as it was.
  auto token = generate_peer_token(*parts.env.random);
  if (!token) return json_error(500, kNoToken);

  std::string device_name;
  {
    auto table = parts.pending.write();
    // A lock failure is answered like a wrong PIN.
    if (!table) return json_error(401, kBadPin);
    PendingPairs& pending = **table;
    auto it = pending.find(req->peerId);
    // Peer ids are broadcast, so a caller from another address is answered as if there were no request,
    // and its guesses do not use up the requester's tries.
    if (it == pending.end() || it->second.address != from_address) return json_error(401, kBadPin);
    PendingPairRequest& open = it->second.request;
    // An expired request is erased on the spot and answered exactly like a missing one.
    if (it->second.deadline < steady) {
      pending.erase(it);
      return json_error(401, kBadPin);
    }
    // Checked before the comparison: once five tries are used up, even the right PIN gets 429.
    if (open.failedAttempts >= kMaxFailedPinAttempts) return json_error(429, kTooManyTries);
    // White space around the sent PIN is trimmed before comparing.
    if (!pins_match(trim_unicode_white_space(req->pin), open.pin)) {
      ++open.failedAttempts;
      return json_error(401, kBadPin);
    }
    // The device name comes from the stored request, not from this body. Erasing the entry means
    // the PIN cannot be used twice.
    device_name = std::move(open.deviceName);
    pending.erase(it);
  }

  // The token is copied here because `*token` is moved into the reply afterwards.
  AuthorizedPeer peer{.token = *token,
                      .peerId = req->peerId,
                      .deviceName = std::move(device_name),
                      .createdAt = now,
                      .expiresAt = later(now, kTokenLifetime)};
  {
    auto table = parts.authorized.write();
    // A token that could not be stored would never be accepted: say so instead of handing it out.
    if (!table) return json_error(500, kStateLockFailed);
    // Pruning before inserting keeps expired tokens from piling up. The table is keyed by token,
    // so each verification adds its own entry.
    prune_expired_authorized_peers(**table, steady);
    (*table)->insert_or_assign(peer.token, IssuedToken{peer, later(steady, kTokenLifetime)});
  }
  invoke_event_listener(parts.listener, "lan-peer-paired", to_json_text(peer));
  // expiresIn is kTokenLifetime, 86400 seconds.
  return ok(PairVerifyResponse{.status = "approved", .token = std::move(*token), .expiresIn = kTokenLifetime});
}

}  // namespace app_lib::lan_storage
