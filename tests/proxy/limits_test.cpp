// The proxy's bounds: the cap on open connections, a shortage of descriptors said once, relays that end when
// one side has closed or nothing moves, and the block list changed while connections test it.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/blocker.hpp"
#include "proxy/connection.hpp"
#include "proxy/server.hpp"
#include "proxy_support.hpp"
#include "support/hostile_load.hpp"
#include "support/manual_time.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace app_lib::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::Conn;
using proxytest::Upstream;
using testing::HasSubstr;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What the proxy's tunnels hold open in this process: its sockets to the upstream and from its clients (the
// listener excluded), and every pipe.
struct TunnelDescriptors {
  std::size_t proxy_sockets = 0;
  std::size_t pipes = 0;
};

std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

TunnelDescriptors tunnel_descriptors(std::uint16_t proxy_port, std::uint16_t upstream_port) {
  TunnelDescriptors found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    char target[128] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string_view(target).starts_with("pipe:")) {
      ++found.pipes;
      continue;
    }
    if (!std::string_view(target).starts_with("socket:")) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;  // a listener
    if (port_of(peer) == upstream_port || port_of(local) == proxy_port) ++found.proxy_sockets;
  }
  ::closedir(dir);
  return found;
}

// An upstream that accepts and never reads; its connections are let go when the object goes. Its receive
// buffers are small (set on the listener, taken over by what it accepts), so a relay soon waits to write.
class SilentUpstream {
 public:
  SilentUpstream()
      : server_(
            [this](Conn& c) {
              held_.fetch_add(1);
              while (!release_.load()) std::this_thread::sleep_for(10ms);
              (void)c;
            },
            "127.0.0.1", 0, 4096) {}
  ~SilentUpstream() { release_ = true; }
  std::uint16_t port() const { return server_.port(); }
  int held() const { return held_.load(); }

 private:
  std::atomic<bool> release_{false};
  std::atomic<int> held_{0};
  Upstream server_;  // last: its threads end (joined) before the flags go
};

// The proxy's own socket for a client's connection: the proxy runs in this process.
int proxy_side_of(const Conn& client, std::uint16_t proxy_port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  const std::uint16_t client_port = port_of(a);
  int found = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
    const int fd = std::atoi(e->d_name);
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (e->d_name[0] == '.' || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
      continue;
    if (port_of(local) == proxy_port && port_of(peer) == client_port) found = fd;
  }
  if (dir) ::closedir(dir);
  return found;
}

int queued(int fd, unsigned long request) {
  int n = 0;
  return ::ioctl(fd, request, &n) == 0 ? n : -1;
}

// Sends until the relay has stopped reading the client: the tunnel's pipe and the silent upstream are full, and
// what came last lies unread in the proxy's socket, all of it delivered, so that the client's end of stream can
// follow it there. False when 64 MiB went in first.
bool fill_until_the_relay_waits(Conn& client, int proxy_side) {
  const std::string piece(16 * 1024, 'x');
  for (std::size_t sent = 0; sent < (64u << 20); sent += piece.size()) {
    client.send(piece);
    if (!testsupport::wait_until([&] { return queued(client.fd(), SIOCOUTQ) == 0; }, 10s)) return false;
    // Unread for 300 ms: the relay no longer reads (a relay that is only slow takes it meanwhile).
    if (!testsupport::wait_until([&] { return queued(proxy_side, FIONREAD) == 0; }, 300ms)) return true;
  }
  return false;
}

class ProxyLimitsTest : public testing::Test {
 protected:
  void start(ProxyServerOptions options) {
    options.refuse_private_destinations = false;  // the upstreams sit on loopback
    auto started = start_proxy_server(0, options);
    ASSERT_TRUE(started) << started.error();
    port_ = *started;
  }
  void TearDown() override {
    BLOCKED_HOSTS().clear();
    PROXY_RUNNING.store(false);
    EXPECT_TRUE(wait_until_proxy_stopped(20s));
  }
  Conn tunnel_to(std::uint16_t upstream) {
    auto c = Conn::to_loopback(port_);
    c.send("CONNECT 127.0.0.1:" + std::to_string(upstream) + " HTTP/1.1\r\n\r\n");
    return c;
  }
  std::uint16_t port_ = 0;
  std::shared_ptr<testsupport::ManualTimeSource> time_ = std::make_shared<testsupport::ManualTimeSource>();
};

TEST(ProxyConnectionCap, TheDefaultAndWhatTheDescriptorsAllow) {
  EXPECT_EQ(ProxyServerOptions{}.max_connections, 1024u);
  EXPECT_EQ(proxy_connection_cap(kMaxProxyConnections, 20'000), 1024u);
  EXPECT_EQ(proxy_connection_cap(kMaxProxyConnections, 4096), 341u);  // half of the descriptors, 6 each
  EXPECT_EQ(proxy_connection_cap(kMaxProxyConnections, 4), 1u);
  EXPECT_EQ(proxy_connection_cap(kMaxProxyConnections, UINT64_MAX), 1024u);
}

TEST_F(ProxyLimitsTest, AtTheCapANewConnectionWaitsForAnOpenOneToEnd) {
  ProxyServerOptions o;
  o.max_connections = 2;
  o.worker_threads = 2;
  o.half_closed_limit = 200ms;
  o.time = time_;
  testing::internal::CaptureStdout();
  start(o);
  SilentUpstream up;
  std::vector<Conn> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(tunnel_to(up.port()));
    EXPECT_EQ(open.back().read(kTunnelReply.size()), kTunnelReply);
  }
  auto third = tunnel_to(up.port());
  // Both accept loops wait for a place: the third is held in the kernel's queue, not accepted.
  EXPECT_TRUE(testsupport::wait_until([] { return proxy_accept_loops_at_cap() == 2; }))
      << proxy_accept_loops_at_cap() << " accept loops at the cap";
  EXPECT_EQ(third.read(SIZE_MAX, 1ms), "");
  EXPECT_EQ(open_proxy_connections(), 2u);
  // The client goes; its tunnel ends once nothing has moved for the half-closed limit, on the proxy's clock...
  open.erase(open.begin());
  auto answered = [&] {
    pollfd p{third.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  bool ended = false;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        ended = ended || open_proxy_connections() < 2 || answered();
        if (!ended) time_->advance(50ms);
        return ended;
      },
      20s));
  EXPECT_EQ(third.read(kTunnelReply.size(), 10s), kTunnelReply);  // ...and the third is taken
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(" worker threads, up to 2 connections)\n"));
}

// Another user of the machine holds every tunnel it may (idle ones would last 30 min): the proxy still serves
// the user it runs for, at once.
TEST_F(ProxyLimitsTest, AnotherUsersTunnelsLeaveThePlacesOfTheUserItServes) {
  std::string why;
  const auto uid = testsupport::unused_uid(&why);
  if (!uid) GTEST_SKIP() << why;
  ProxyServerOptions o;
  o.max_connections = 32;  // another user's share: 2
  start(o);
  SilentUpstream up;
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n\r\n";
  testsupport::OtherUser other(*uid, testsupport::hold_tcp_connections(port_, 40, connect));
  ASSERT_TRUE(other.started());
  // All made; the share got its tunnels, and past it each was closed unanswered.
  const auto report = other.report([](const std::string& r) {
    return std::count(r.begin(), r.end(), 'x') >= 38 && std::count(r.begin(), r.end(), 'a') >= 2;
  });
  EXPECT_EQ(std::count(report.begin(), report.end(), 'o'), 40) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), 'a'), 2) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), 'x'), 38) << report;
  EXPECT_EQ(open_proxy_connections(), 2u);
  auto mine = tunnel_to(up.port());
  EXPECT_EQ(mine.read(kTunnelReply.size(), 1s), kTunnelReply) << "not served within 1 s";
}

TEST_F(ProxyLimitsTest, AShortageOfDescriptorsIsPrintedOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe; with no descriptor left it reports every virtual call.
  GTEST_SKIP() << "no descriptor may be left, which the sanitizers' own checks need";
#endif
  ProxyServerOptions o;
  o.head_timeout = 300ms;
  o.time = time_;
  start(o);
  std::vector<util::UniqueFd> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  testing::internal::CaptureStdout();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  {
    // Every descriptor taken: the proxy's accepts fail while the three clients wait in its queue.
    rlimit tight = before;
    tight.rlim_cur = testsupport::open_descriptor_count() + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<util::UniqueFd> fillers;
    util::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (int fd; (fd = ::fcntl(null.get(), F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.emplace_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto& c : clients) EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A dozen failed accepts: each pauses its loop on the proxy's clock, which moves once one has.
    for (int failed = 0; failed < 12; ++failed) {
      if (!time_->wait_armed(1)) {
        ADD_FAILURE() << "no accept failed after " << failed;
        break;
      }
      time_->advance(kAcceptErrorPause);
    }
    fillers.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  }
  // Accepted once their loops' pauses are over, and closed for want of a host.
  std::vector<Conn> waiting;
  for (auto& fd : clients) {
    waiting.emplace_back(std::move(fd));
    waiting.back().send("GET / HTTP/1.1\r\n\r\n");
  }
  std::vector<std::future<std::string>> replies;
  for (auto& c : waiting) replies.push_back(std::async(std::launch::async, [&c] { return c.read_to_end(); }));
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        time_->advance(kAcceptErrorPause);
        return std::all_of(replies.begin(), replies.end(),
                           [](const auto& r) { return r.wait_for(0s) == std::future_status::ready; });
      },
      30s));
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_EQ(replies[i].get(), "") << i;
    EXPECT_TRUE(waiting[i].saw_eof()) << i;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "Listener error: "), 1u) << out;
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  EXPECT_THAT(out, HasSubstr(std::string(kProxyTag) + "Listener error: Too many open files\n"));
  VORNA_GCC12_STRING_WARNINGS_END
}

TEST_F(ProxyLimitsTest, TunnelsToAnUpstreamThatNeverReadsEndOnceTheirClientsHaveGone) {
  ProxyServerOptions o;
  o.half_closed_limit = 200ms;
  o.time = time_;
  testing::internal::CaptureStdout();
  start(o);
  SilentUpstream up;
  const TunnelDescriptors before = tunnel_descriptors(port_, up.port());
  constexpr int kTunnels = 20;
  {
    std::vector<Conn> clients;
    for (int i = 0; i < kTunnels; ++i) {
      clients.push_back(tunnel_to(up.port()));
      ASSERT_EQ(clients.back().read(kTunnelReply.size()), kTunnelReply);
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return up.held() == kTunnels; }, 10s));
    // The relay waits to write to the upstream with the client's last bytes unread: it never reads the
    // client's end of stream, and only the client's socket shows the client has gone.
    std::vector<std::future<bool>> filled;
    for (auto& c : clients) {
      filled.push_back(std::async(std::launch::async,
                                  [&c, this] { return fill_until_the_relay_waits(c, proxy_side_of(c, port_)); }));
    }
    for (auto& f : filled) ASSERT_TRUE(f.get());
    const TunnelDescriptors busy = tunnel_descriptors(port_, up.port());
    EXPECT_EQ(busy.proxy_sockets, 2u * kTunnels);  // the count sees what a tunnel holds
    EXPECT_GT(busy.pipes, before.pipes);
  }  // every client closes
  // The proxy's sockets and pipes go; the silent upstream still holds its own end of each. Only those are
  // counted: the runtime's workers make their reactors and listener copies when they first run, which may
  // be after the baseline on a loaded machine.
  const bool connections_gone = testsupport::wait_until(
      [&] {
        time_->advance(100ms);
        return open_proxy_connections() == 0;
      },
      30s);
  TunnelDescriptors after;
  const bool descriptors_back = testsupport::wait_until(
      [&] {
        after = tunnel_descriptors(port_, up.port());
        return after.proxy_sockets == 0 && after.pipes <= before.pipes;
      },
      30s);
  const std::string out = testing::internal::GetCapturedStdout();  // before any failure is printed
  EXPECT_TRUE(connections_gone) << open_proxy_connections() << " connections open\n" << out;
  EXPECT_TRUE(descriptors_back) << after.proxy_sockets << " tunnel sockets and " << after.pipes << " pipes open, "
                                << before.pipes << " pipes before";
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  EXPECT_EQ(count_of(out, std::string(kProxyTag) + "Tunnel to 127.0.0.1:" + std::to_string(up.port()) +
                              " closed: a side had closed and nothing moved for 200 ms\n"),
            static_cast<std::size_t>(kTunnels))
      << out;
  VORNA_GCC12_STRING_WARNINGS_END
}

TEST_F(ProxyLimitsTest, AnIdleTunnelEndsAndABusyOneStays) {
  ProxyServerOptions o;
  o.idle_limit = 400ms;
  o.time = time_;
  testing::internal::CaptureStdout();
  start(o);
  Upstream echo([](Conn& c) {
    for (;;) {
      auto bytes = c.read(1, 30s);
      if (bytes.empty()) return;
      c.send(bytes);
    }
  });
  auto busy = tunnel_to(echo.port());
  auto idle = tunnel_to(echo.port());
  ASSERT_EQ(busy.read(kTunnelReply.size()), kTunnelReply);
  ASSERT_EQ(idle.read(kTunnelReply.size()), kTunnelReply);
  ASSERT_TRUE(time_->wait_armed(2));  // both relays watched
  for (int i = 0; i < 8; ++i) {       // 1.2 s of traffic, a byte every 150 ms
    busy.send("b");
    EXPECT_EQ(busy.read(1, 5s), "b");
    time_->advance(150ms);
  }
  EXPECT_EQ(idle.read_to_end(), "");
  EXPECT_TRUE(idle.saw_eof());
  // Its connection ends after its end is printed.
  EXPECT_TRUE(testsupport::wait_until([] { return open_proxy_connections() == 1; }, 10s)) << open_proxy_connections();
  busy.send("c");
  EXPECT_EQ(busy.read(1, 5s), "c");
  const std::string out = testing::internal::GetCapturedStdout();
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  EXPECT_EQ(count_of(out, std::string(kProxyTag) + "Tunnel to 127.0.0.1:" + std::to_string(echo.port()) +
                              " closed: nothing moved for 400 ms\n"),
            1u)
      << out;
  VORNA_GCC12_STRING_WARNINGS_END
}

TEST_F(ProxyLimitsTest, AClientThatResetsDuringAPlainReplyEndsItsConnection) {
  start(ProxyServerOptions{});
  Upstream streamer([](Conn& c) {
    c.read_until("\r\n\r\n");
    c.send("HTTP/1.1 200 OK\r\n\r\n");
    const std::string chunk(16 * 1024, 's');
    for (int i = 0; i < 4096; ++i) {  // up to 64 MiB, until the proxy lets go
      pollfd p{c.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 10'000) <= 0 || (p.revents & (POLLERR | POLLHUP))) return;
      if (::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return;
    }
  });
  {
    auto c = Conn::to_loopback(port_);
    const std::string origin = "127.0.0.1:" + std::to_string(streamer.port());
    c.send("GET http://" + origin + "/long HTTP/1.1\r\nHost: " + origin + "\r\n\r\n");
    ASSERT_EQ(c.read(64 * 1024).size(), 64u * 1024);
    linger reset{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }  // closed with a reset in the middle of the reply
  EXPECT_TRUE(testsupport::wait_until([] { return open_proxy_connections() == 0; }, 10s)) << open_proxy_connections();
}

// Under ThreadSanitizer this shows whether the block list is read under its lock.
TEST_F(ProxyLimitsTest, TheBlockListChangesWhileConnectionsTestIt) {
  ProxyServerOptions o;
  o.refuse_private_destinations = true;
  auto started = start_proxy_server(0, o);  // private destinations refused: nothing is connected to
  ASSERT_TRUE(started) << started.error();
  port_ = *started;
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) BLOCKED_HOSTS().replace({"a.test", "10.0.0.1", "b.test" + std::to_string(i)});
      else BLOCKED_HOSTS().clear();
      (void)BLOCKED_HOSTS().blocks("10.0.0.1");
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> unexpected{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto c = Conn::to_loopback(port_);
        c.send("CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n");
        const std::string reply = c.read_to_end();
        if (reply != kBlockedReply && reply != kPrivateReply) unexpected.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  changer.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace app_lib::proxy
