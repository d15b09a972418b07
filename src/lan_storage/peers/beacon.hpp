#pragma once
// The discovery beacon: one compact JSON object in one UDP datagram, its writer, its strict reader and the
// tests an accepted beacon must pass.
#include <asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::lan_storage {

inline constexpr std::string_view kBeaconType = "vorna_beacon";
inline constexpr std::size_t kBeaconReceiveBytes = 1024;
inline constexpr std::uint16_t kSmallestBeaconPort = 1024;
inline constexpr std::size_t kMaxBeaconTextBytes = 64;

struct UdpBeaconPacket {
  std::string type{kBeaconType};
  std::string peerId{};
  std::string name{};
  std::uint16_t port = 0;
  std::uint64_t mounts = 0;
  std::string auth{};
  std::uint8_t v = 1;
  friend bool operator==(const UdpBeaconPacket&, const UdpBeaconPacket&) = default;
};

// Compact JSON, the keys in declaration order, texts with standard JSON escaping.
std::string write_beacon(const UdpBeaconPacket& beacon);

// Exactly one JSON object with each of the seven keys once (other keys skipped with their values), texts
// well-formed UTF-8, numbers in their types' ranges; white space around it only. The error says why.
std::expected<UdpBeaconPacket, std::string> read_beacon(std::string_view bytes);

// The listener's tests after reading: our type, not our own id, a server port of 1024 or more, and an id and
// a name of 1 to 64 bytes without control characters once trimmed of white space.
bool is_acceptable_beacon(const UdpBeaconPacket& beacon, std::string_view own_peer_id);

// Whether a beacon from this source address may stand for a peer. No peer sends from an unspecified address
// (0.0.0.0/8), a multicast or reserved one (224.0.0.0 and up, the limited broadcast included), or the
// broadcast address of one of this machine's networks: pairing with such a "peer" would reach this machine
// itself, or every machine on the network.
bool is_peer_source(const asio::ip::address_v4& source, std::span<const asio::ip::address_v4> local_broadcasts);

// The broadcast addresses of this machine's IPv4 networks (the interfaces' own, and address | ~netmask for
// networks of /30 and wider).
std::vector<asio::ip::address_v4> local_broadcast_addresses();

}  // namespace app_lib::lan_storage
