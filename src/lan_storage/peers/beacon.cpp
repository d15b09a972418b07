/*
 * Encodes and decodes the UDP discovery beacon and decides who may count as a peer. write_beacon
 * builds a JSON object from the packet. read_beacon parses with a JsonReader against a fixed table
 * of seven field handlers, each writing into the packet or into a wider temporary, then checks the
 * texts' UTF-8 and narrows the port and the version. is_acceptable_beacon filters by content and
 * is_peer_source by sender address, using the broadcast addresses that local_broadcast_addresses
 * gathers from this machine's interfaces.
 */
#include "lan_storage/peers/beacon.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "lan_storage/json_reader.hpp"
#include "lan_storage/records.hpp"
#include "lan_storage/text.hpp"
#include "util/utf8.hpp"

namespace app_lib::lan_storage {

namespace {

// A datagram of 1024 bytes cannot nest deeper than this, so skipped values are never refused for depth.
constexpr std::size_t kBeaconMaxDepth = kBeaconReceiveBytes;

// The handler reads into a 64-bit temporary bounded by max, and the type name appears in a range
// error. It captures out by reference, so the temporary must outlive every use of the field table.
std::function<JsonReader::Result(JsonReader&, std::size_t)> beacon_number(std::uint64_t& out, std::uint64_t max,
                                                                          std::string_view type) {
  return [&out, max, type](JsonReader& r, std::size_t) { return r.unsigned_integer(out, max, type); };
}

bool is_beacon_text(std::string_view text) {
  // Trimming comes first, so padding does not count toward the limit: " bob " is measured as 3
  // bytes.
  const std::string_view trimmed = trim_unicode_white_space(text);
  return !trimmed.empty() && trimmed.size() <= kMaxBeaconTextBytes && !has_control_character(trimmed);
}

}  // namespace

std::string write_beacon(const UdpBeaconPacket& b) {
  Json o = Json::object();
  o["type"] = b.type;
  o["peerId"] = b.peerId;
  o["name"] = b.name;
  o["port"] = b.port;
  o["mounts"] = b.mounts;
  o["auth"] = b.auth;
  o["v"] = b.v;
  return json_text(o);
}

std::expected<UdpBeaconPacket, std::string> read_beacon(std::string_view bytes) {
  UdpBeaconPacket b;
  std::uint64_t port = 0, version = 0;
  const std::array<JsonField, 7> fields{
      JsonField{"type", json_string_into(b.type)},
      JsonField{"peerId", json_string_into(b.peerId)},
      JsonField{"name", json_string_into(b.name)},
      JsonField{"port", beacon_number(port, std::numeric_limits<std::uint16_t>::max(), "u16")},
      JsonField{"mounts", json_u64_into(b.mounts)},
      JsonField{"auth", json_string_into(b.auth)},
      JsonField{"v", beacon_number(version, std::numeric_limits<std::uint8_t>::max(), "u8")},
  };
  JsonReader r(bytes, kBeaconMaxDepth);
  // Reads exactly one object at depth 0; finish then refuses anything after it except white space.
  if (auto read = read_json_record(r, 0, "struct UdpBeaconPacket", fields); !read) return std::unexpected(read.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  // UTF-8 is checked on the stored texts once parsing is done, so every text field is checked
  // however it was written in the JSON.
  for (const std::string* text : {&b.type, &b.peerId, &b.name, &b.auth})
    if (!util::is_valid_utf8(*text)) return std::unexpected("invalid UTF-8 in a text");
  // These casts cannot lose bits: the reader has already refused a port above 65535 and a v above
  // 255.
  b.port = static_cast<std::uint16_t>(port);
  b.v = static_cast<std::uint8_t>(version);
  return b;
}

bool is_acceptable_beacon(const UdpBeaconPacket& b, std::string_view own_peer_id) {
  // Together, the type, id, port and text tests each refuse a beacon; every one must pass for it
  // to be accepted.
  return b.type == kBeaconType && b.peerId != own_peer_id && b.port >= kSmallestBeaconPort &&
         is_beacon_text(b.peerId) && is_beacon_text(b.name);
}

bool is_peer_source(const asio::ip::address_v4& source, std::span<const asio::ip::address_v4> local_broadcasts) {
  const std::uint32_t a = source.to_uint();
  if ((a >> 24) == 0) return false;    // 0.0.0.0/8: "this host on this network"
  if ((a >> 28) >= 0xE) return false;  // 224.0.0.0/4 multicast, 240.0.0.0/4 reserved and 255.255.255.255
  return std::find(local_broadcasts.begin(), local_broadcasts.end(), source) == local_broadcasts.end();
}

std::vector<asio::ip::address_v4> local_broadcast_addresses() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Converts an IPv4 sockaddr to a host-order number; a null pointer or any other address family
  // gives nothing.
  auto v4 = [](const sockaddr* a) -> std::optional<std::uint32_t> {
    if (a == nullptr || a->sa_family != AF_INET) return std::nullopt;
    return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
  };
  auto add = [&out](std::uint32_t address) {
    const asio::ip::address_v4 b(address);
    // Duplicates are dropped, so interfaces on one network add its broadcast address only once.
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  };
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    const auto address = v4(i->ifa_addr);
    if (!address) continue;
    if ((i->ifa_flags & IFF_BROADCAST) != 0)
      if (const auto broadcast = v4(i->ifa_broadaddr)) add(*broadcast);
    // A /31 or /32 has no broadcast address: its "all ones" address is a host.
    if (const auto mask = v4(i->ifa_netmask); mask && (~*mask) >= 3) add(*address | ~*mask);
  }
  ::freeifaddrs(list);
  // The list is freed before returning; when getifaddrs fails, the result is empty and nothing was
  // allocated.
  return out;
}

}  // namespace app_lib::lan_storage
