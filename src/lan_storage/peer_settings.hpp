#pragma once
// What the peer side takes as settings: where beacons are heard and sent, and the peer client's time limits.
// Defaults are the product's; tests and a second copy on one machine change the ports and the address.
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace app_lib::lan_storage {

inline constexpr std::uint16_t kBeaconPort = 42881;
inline constexpr std::string_view kBeaconBroadcastAddress = "255.255.255.255";

struct DiscoverySettings {
  std::uint16_t listen_port = kBeaconPort;  // the listener binds 0.0.0.0 on this port (0: one the system picks)
  std::uint16_t target_port = kBeaconPort;  // beacons go to this port of the broadcast address
  std::string broadcast_address{kBeaconBroadcastAddress};  // an IPv4 address
  std::chrono::milliseconds cycle{4000};                   // between the end of one send cycle and the next
  std::chrono::milliseconds receive_error_pause{100};
};

// Resolves a host name (never an address literal) to the addresses to try, in order; the error is the
// resolver's text. Runs on the blocking pool.
using PeerResolver = std::function<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>(
    const std::string& host, std::uint16_t port)>;

struct PeerClientOptions {
  std::chrono::milliseconds connect_limit{4000};  // resolution and every connection attempt together
  std::chrono::milliseconds read_limit{6000};     // the whole reply, from the moment the request was written
  PeerResolver resolver{};                        // null: the system's (getaddrinfo)
  // Share and tree fetches under way at once; more wait for a turn. Each may hold a 10 MiB reply and what is
  // built from it.
  std::size_t max_parallel_fetches = 4;
};

}  // namespace app_lib::lan_storage
