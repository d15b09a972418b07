/*
 * Runs LAN peer discovery as two tasks stopped through one broadcast channel. The listener, bound
 * to the configured UDP port, reads, checks and records beacons. The sender, on each cycle,
 * broadcasts this locker's beacon while its server is running and ages out stale peers.
 * lan_init_discovery stores the stop sender in the state's slot, which also marks discovery as
 * started, then spawns both tasks, each with its own DiscoveryParts. Each task races its loop
 * against its stop receiver, so a stop ends the loop at whatever point it is waiting.
 */
#include "lan_storage/peers/discovery.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "runtime/timing.hpp"
#include "util/diag.hpp"

namespace app_lib::lan_storage {

namespace {

using asio::ip::udp;
// Awaited operations given this token hand back their error code in a tuple instead of throwing.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Datagram {
  std::size_t size = 0;
  udp::endpoint source{};
};

// True for a cancellation of any type on the current coroutine.
bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// One datagram. Linux cuts one longer than the buffer and says so only in the message flags: such a datagram
// is a receive error, as it is where the system reports it as one, so no part of it is ever read.
asio::awaitable<std::expected<Datagram, asio::error_code>> receive_datagram(udp::socket& socket,
                                                                            std::span<char> buffer) {
  for (;;) {
    // Waits for the socket to become readable, then reads without blocking. EAGAIN, EWOULDBLOCK or
    // EINTR go back to waiting instead of counting as errors.
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, kAsTuple);
    if (ec) co_return std::unexpected(ec);
    Datagram got;
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    // The sender's address is written straight into the endpoint's storage; its length is cut to
    // the real size once the read succeeds.
    message.msg_name = got.source.data();
    message.msg_namelen = static_cast<socklen_t>(got.source.capacity());
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return std::unexpected(asio::error_code(errno, asio::system_category()));
    }
    if (message.msg_flags & MSG_TRUNC) co_return std::unexpected(asio::error::message_size);
    got.source.resize(message.msg_namelen);
    got.size = static_cast<std::size_t>(n);
    co_return got;
  }
}

asio::awaitable<void> listen_for_beacons(const DiscoveryParts& parts, udp::socket& socket, std::span<char> buffer) {
  for (;;) {
    auto got = co_await receive_datagram(socket, buffer);
    if (!got) {
      // A receive error during cancellation ends the loop; any other error pauses
      // receive_error_pause (100 ms by default), so a lasting error does not spin.
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      co_await runtime::sleep_for(parts.settings.receive_error_pause);
      continue;
    }
    const auto beacon = read_beacon(std::string_view(buffer.data(), got->size));
    // A malformed or refused beacon is dropped without any log or event.
    if (!beacon || !is_acceptable_beacon(*beacon, parts.peer_id)) continue;
    const asio::ip::address from = got->source.address();
    if (!from.is_v4()) continue;  // beacons travel over IPv4 only
    // Read afresh for each beacon that got this far: networks come and go while the program runs.
    if (!is_peer_source(from.to_v4(), local_broadcast_addresses())) continue;
    // The peer is recorded under the sender's address in text form, together with the beacon and
    // the current clock.
    record_beacon(*parts.peers, *parts.listener, *beacon, from.to_string(), *parts.clock);
  }
}

UdpBeaconPacket beacon_of(const DiscoveryParts& parts, const ServerInfo& info, std::string auth) {
  UdpBeaconPacket beacon;
  beacon.peerId = parts.peer_id;
  beacon.name = parts.device_name;
  beacon.port = info.port;
  beacon.mounts = info.mountsCount;
  beacon.auth = std::move(auth);
  return beacon;
}

asio::awaitable<void> send_cycle(const DiscoveryParts& parts, std::optional<udp::socket>& socket,
                                 const std::optional<udp::endpoint>& destination) {
  ServerInfo info;
  if (auto read = parts.server_info->read()) info = **read;  // poisoned: not running, nothing sent
  // The auth mode falls back to "pin" when its lock is poisoned.
  std::string auth = "pin";
  if (auto read = parts.auth_mode->read()) auth = **read;
  // A beacon goes out only while the server runs and both the socket and the destination were set
  // up; peers are aged on every cycle regardless.
  if (info.isRunning && socket && destination) {
    const std::string datagram = write_beacon(beacon_of(parts, info, std::move(auth)));
    (void)co_await socket->async_send_to(asio::buffer(datagram), *destination, kAsTuple);  // errors dropped
  }
  age_discovered_peers(*parts.peers, *parts.listener, *parts.clock);
}

asio::awaitable<void> announce(const DiscoveryParts& parts, std::optional<udp::socket>& socket,
                               const std::optional<udp::endpoint>& destination) {
  for (;;) {
    // The sleep comes before the send, so the first beacon leaves one cycle after start.
    co_await runtime::sleep_for(parts.settings.cycle);
    co_await send_cycle(parts, socket, destination);
  }
}

std::optional<udp::socket> sender_socket(const asio::any_io_executor& executor) {
  udp::socket socket(executor);
  asio::error_code ec;
  // A failure to open or bind gives no socket: the sender then never sends but still ages peers.
  if (socket.open(udp::v4(), ec); ec) return std::nullopt;
  if (socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec); ec) return std::nullopt;
  socket.set_option(asio::socket_base::broadcast(true), ec);  // a failure shows as failed sends, also dropped
  return socket;
}

std::optional<udp::endpoint> destination_of(const DiscoverySettings& settings) {
  asio::error_code ec;
  // A broadcast_address that is not an IPv4 literal gives no destination, with the same effect as
  // having no socket.
  const auto address = asio::ip::make_address_v4(settings.broadcast_address, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(address, settings.target_port);
}

}  // namespace

DiscoveryParts discovery_parts(const LanLockerState& state) {
  // Every handle is shared with the state, and the settings are copied as they are when this is
  // called.
  return DiscoveryParts{.peer_id = state.peerId,
                        .device_name = state.deviceName,
                        .server_info = state.serverInfo,
                        .auth_mode = state.authMode,
                        .peers = state.discoveredPeers,
                        .listener = state.eventListener,
                        .clock = state.server_env()->clock,
                        .settings = state.options().discovery};
}

asio::awaitable<void> beacon_broadcast_task(DiscoveryParts parts, DiscoveryStop stop) {
  std::optional<udp::socket> socket = sender_socket(co_await asio::this_coro::executor);
  const std::optional<udp::endpoint> destination = destination_of(parts.settings);
  auto stopped = stop.recv();
  auto announcing = announce(parts, socket, destination);
  (void)co_await runtime::race(std::move(stopped), std::move(announcing));
}

asio::awaitable<void> beacon_listener_task(DiscoveryParts parts, DiscoveryStop stop) {
  udp::socket socket(co_await asio::this_coro::executor);
  const udp::endpoint local(asio::ip::address_v4::any(), parts.settings.listen_port);
  asio::error_code ec;
  // Bind is tried only when open succeeded, so ec carries whichever of the two failed.
  if (socket.open(udp::v4(), ec); !ec) socket.bind(local, ec);
  if (ec) {
    // The logging facility this warning belongs to shows nothing; standard error does.
    util::eprint_line("[LAN Discovery] Could not bind UDP beacon listener on port " +
                      std::to_string(parts.settings.listen_port) + ": " + ec.message());
    co_return;
  }
  // The buffer is exactly kBeaconReceiveBytes long; a longer datagram is reported as truncated and
  // refused whole.
  std::array<char, kBeaconReceiveBytes> buffer{};
  auto stopped = stop.recv();
  auto listening = listen_for_beacons(parts, socket, buffer);
  (void)co_await runtime::race(std::move(stopped), std::move(listening));
}

std::expected<void, std::string> lan_init_discovery(LanLockerState& state) {
  // A channel of capacity 1: the listener takes the first receiver and the sender a second
  // subscription, so one send on the stored stop_tx stops both.
  auto [stop_tx, listener_stop] = runtime::broadcast<std::monostate>(1);
  DiscoveryStop sender_stop = stop_tx.subscribe();
  {
    auto slot = state.discoveryStop->lock();
    // The slot is held only for this test and store, so a poisoned one is still sound: it is used as it is.
    auto guard = slot ? std::move(*slot) : std::move(slot.error()).into_inner();
    // A filled slot means discovery has already started; the new channel is dropped and nothing is
    // spawned.
    if (*guard) return {};  // already running
    *guard = std::move(stop_tx);
  }
  // The tasks are spawned after the slot is released, each with its own DiscoveryParts.
  spawn_locker_task(beacon_listener_task(discovery_parts(state), std::move(listener_stop)), "lan beacon listener");
  spawn_locker_task(beacon_broadcast_task(discovery_parts(state), std::move(sender_stop)), "lan beacon sender");
  return {};
}

}  // namespace app_lib::lan_storage
