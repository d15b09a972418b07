// Discovery on loopback with crossed ports (never the fixed beacon port, never a broadcast address of the
// machine's network): two states finding each other, the listener's handling of what arrives, and the sender
// when the listener cannot bind or the server stops.
#include "lan_storage/peers/discovery.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "../locker_support.hpp"
#include "lan_storage/server/server.hpp"
#include "runtime/runtime.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace app_lib::lan_storage;
using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr std::int64_t kMs = 1'700'000'000'000;
const lantest::Event kChanged{"lan-peers-changed", ""};

// A UDP socket of the test's own on 127.0.0.0/8.
class Udp {
 public:
  explicit Udp(const char* ip = "0.0.0.0", std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp bind");
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  void send_to(std::uint16_t port, std::string_view bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within the limit, or nothing.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 20s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[2048];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port no UDP socket holds right now (taken and let go).
std::uint16_t free_udp_port() { return Udp().port(); }

asio::awaitable<void> init_discovery(LanLockerState& state) {
  (void)lan_init_discovery(state);
  co_return;
}

class Discovery : public testing::Test {
 protected:
  std::unique_ptr<LanLockerState> make(std::int64_t ms, std::uint16_t listen, std::uint16_t target) {
    LanLockerOptions o;
    clock_ = std::make_shared<testsupport::ManualTimeSource>(lantest::at_millis(ms));
    o.clock = clock_;
    o.notifier_schedule = ticks_.factory();
    o.server.default_port = 0;
    o.discovery = DiscoverySettings{.listen_port = listen,
                                    .target_port = target,
                                    .broadcast_address = "127.255.255.255",
                                    .cycle = 50ms,
                                    .receive_error_pause = 100ms};
    return std::make_unique<LanLockerState>(std::move(o));
  }
  void start_discovery(LanLockerState& s) { runtime::block_on(rt_, init_discovery(s)); }
  std::uint16_t start_server(LanLockerState& s) {
    auto info = runtime::block_on(rt_, run_lan_server(s, std::nullopt));
    if (!info) throw std::runtime_error(info.error());
    return info->port;
  }
  static std::optional<DiscoveredPeer> found(LanLockerState& s, const std::string& id) {
    auto peers = s.discoveredPeers->read();
    const auto it = (*peers)->find(id);
    if (it == (*peers)->end()) return std::nullopt;
    return it->second;
  }
  static bool wait_found(LanLockerState& s, const std::string& id) {
    return testsupport::wait_until([&] { return found(s, id).has_value(); }, 20s);
  }

  // Waits until a peer recorded now has been aged out: a whole send cycle began and ended meanwhile. The
  // cycle tells the listener after it lets go of the table, so the wait ends with that event in `log` (one
  // still to come could reach a log that has gone).
  void wait_for_a_cycle(LanLockerState& s, const std::string& id, const lantest::EventLog& log) {
    auto changes = [&log] { return std::ranges::count(log.events(), kChanged); };
    const auto before = changes();
    record_beacon(*s.discoveredPeers, *s.eventListener,
                  UdpBeaconPacket{.peerId = id, .name = "Other", .port = 42880, .auth = "pin"}, "127.0.0.5", s.clock());
    clock_->advance(20s);
    ASSERT_TRUE(testsupport::wait_until([&] { return !found(s, id)->isOnline && changes() == before + 2; }, 20s));
  }

  std::shared_ptr<testsupport::ManualTimeSource> clock_;  // of the state made last
  lantest::ManualTicks ticks_;
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}};
};

TEST_F(Discovery, TwoCopiesFindEachOther) {
  const std::uint16_t pa = free_udp_port(), pb = free_udp_port();
  auto a = make(kMs, pa, pb);
  auto b = make(kMs + 1, pb, pa);
  lantest::EventLog log;
  log.install(*a);
  start_discovery(*a);
  start_discovery(*b);
  start_discovery(*a);  // a second call starts nothing: still the two tasks' receivers on the one channel
  EXPECT_EQ((**a->discoveryStop->lock())->receiver_count(), 2u);
  const std::uint16_t server_a = start_server(*a), server_b = start_server(*b);

  ASSERT_TRUE(wait_found(*a, b->peerId));
  ASSERT_TRUE(wait_found(*b, a->peerId));
  const DiscoveredPeer seen = *found(*a, b->peerId);
  EXPECT_EQ(seen.deviceName, b->deviceName);
  EXPECT_EQ(seen.hostIp, "127.0.0.1");
  EXPECT_EQ(seen.port, server_b);
  EXPECT_EQ(seen.authMode, "pin");
  EXPECT_EQ(found(*b, a->peerId)->port, server_a);
  EXPECT_FALSE(found(*a, a->peerId));  // its own beacons come back and are dropped
  EXPECT_THAT(log.events(), testing::Contains(kChanged));
  lan_stop_server(*a);
  lan_stop_server(*b);
}

TEST_F(Discovery, ListenerTakesWhatFitsItsBufferFromAnyAddress) {
  const std::uint16_t port = free_udp_port();
  auto s = make(kMs, port, free_udp_port());
  start_discovery(*s);
  auto beacon = [](std::string id, std::size_t size = 0) {
    std::string text = write_beacon(
        UdpBeaconPacket{.peerId = std::move(id), .name = "Lab", .port = 42880, .mounts = 2, .auth = "open"});
    if (size > text.size()) text.append(size - text.size(), ' ');
    return text;
  };
  Udp from("127.0.0.3");
  // The listener binds as its task starts: send until the first beacon shows.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        from.send_to(port, beacon("exactly-1024", 1024));
        return found(*s, "exactly-1024").has_value();
      },
      20s));
  EXPECT_EQ(found(*s, "exactly-1024")->hostIp, "127.0.0.3");  // the address comes from the datagram
  EXPECT_EQ(found(*s, "exactly-1024")->mountsCount, 2u);

  from.send_to(port, beacon("one-too-many", 1025));  // cut by the system: a receive error, never parsed
  from.send_to(port, beacon(s->peerId));             // its own
  from.send_to(port, "not json");
  from.send_to(port, beacon("after"));
  ASSERT_TRUE(wait_found(*s, "after"));
  EXPECT_FALSE(found(*s, "one-too-many"));
  EXPECT_FALSE(found(*s, s->peerId));
  EXPECT_EQ((*s->discoveredPeers->read())->size(), 2u);
}

TEST_F(Discovery, SenderWithoutListenerAndWithoutServer) {
  Udp held;   // someone else holds the beacon port
  Udp heard;  // where the beacons go
  auto s = make(kMs, held.port(), heard.port());
  lantest::EventLog log;
  log.install(*s);
  testing::internal::CaptureStderr();
  start_discovery(*s);
  const std::uint16_t server = start_server(*s);
  auto got = heard.receive();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[LAN Discovery] Could not bind UDP beacon listener on port " +
                             std::to_string(held.port()) + ": Address already in use\n"));
  ASSERT_TRUE(got) << "no beacon from a copy whose listener could not bind";
  auto beacon = read_beacon(*got);
  ASSERT_TRUE(beacon) << beacon.error();
  EXPECT_EQ(*beacon, (UdpBeaconPacket{.type = "vorna_beacon",
                                      .peerId = s->peerId,
                                      .name = s->deviceName,
                                      .port = server,
                                      .mounts = 0,
                                      .auth = "pin",
                                      .v = 1}));
  **s->authMode->write() = "open";  // (only a loopback server may take it through the command)
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto next = heard.receive(2s);
        return next && read_beacon(*next) && read_beacon(*next)->auth == "open";
      },
      20s));

  // Stopped, the copy falls silent while the ageing goes on: a peer silent for 20 s goes offline.
  lan_stop_server(*s);
  ASSERT_TRUE(testsupport::wait_until([&] { return !(*s->serverInfo->read())->isRunning; }, 20s));
  wait_for_a_cycle(*s, "first", log);  // a cycle that read the record before the stop has sent by now
  while (heard.receive(0ms)) {
  }
  log.clear();
  wait_for_a_cycle(*s, "second", log);
  EXPECT_EQ(log.events(), (std::vector<lantest::Event>{kChanged, kChanged}));  // recorded, then aged out
  EXPECT_FALSE(heard.receive(0ms)) << "a beacon after the server stopped";
}

}  // namespace
