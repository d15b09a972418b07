// A thousand hostile clients against the blocking proxy: heads that never end, heads over the limit, silent
// sockets and tunnels reset halfway through a download. The proxy must stay up, relay a real tunnel while
// they are there, and give back every descriptor once the attack is over. Meanwhile requests that try to slip
// past the block test (a second request behind a bare LF, a partial head left to the time limit, a Host
// line that disagrees or repeats) must never bring a blocked host's request or a partial head to an upstream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "proxy/blocker.hpp"
#include "proxy/connection.hpp"
#include "proxy/server.hpp"
#include "proxy_support.hpp"
#include "support/hostile_load.hpp"
#include "support/temp_dir.hpp"

namespace app_lib::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::Conn;
using proxytest::Upstream;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Sends until the tunnel's far end is gone (or 64 MiB went out), never waiting more than 10 s for room.
void stream_until_gone(Conn& c) {
  const std::string chunk(16 * 1024, 'd');
  for (std::size_t sent = 0; sent < (64u << 20);) {
    pollfd p{c.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 10'000) <= 0 || (p.revents & (POLLERR | POLLHUP))) return;
    const ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) return;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
}

// Everything that reaches this upstream, over all its connections, kept as it comes. A head that has ended
// gets a short reply, so that its client can tell it was served. A connection is read from its first byte,
// however late the proxy sends it under the attack, until nothing has come for 300 ms.
class Transcript {
 public:
  static constexpr std::string_view kReply = "HTTP/1.1 204 No Content\r\n\r\n";
  Transcript()
      : server_([this](Conn& c) {
          std::string mine;
          bool answered = false;
          for (std::string more = c.read(1, 30s); !more.empty(); more = c.read(SIZE_MAX, 300ms)) {
            mine += more;
            {
              std::lock_guard lock(mutex_);
              seen_ += more;
            }
            if (!answered && (mine.find("\r\n\r\n") != std::string::npos || mine.find("\n\n") != std::string::npos)) {
              c.send(kReply);
              answered = true;
            }
          }
        }) {}
  std::uint16_t port() const { return server_.port(); }
  std::string seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::string seen_;
  Upstream server_;
};

struct Attempt {
  std::string request;
  bool half_close = false;
  bool answered_by_upstream = false;  // the first request is a fair one and is served: the upstream's reply
};

// Each attempt a few times over, all at once; the failures found.
std::vector<std::string> attempt_all(std::uint16_t proxy, const std::vector<Attempt>& attempts, int copies) {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (const auto& a : attempts) {
    for (int i = 0; i < copies; ++i) {
      threads.emplace_back([&, a] {
        auto c = Conn::to_loopback(proxy);
        c.send(a.request);
        if (a.half_close) c.shutdown_send();
        const std::string reply = c.read(SIZE_MAX, 20s);
        const bool ok = c.saw_eof() && reply == (a.answered_by_upstream ? Transcript::kReply : "");
        if (!ok) {
          std::lock_guard lock(mutex);
          failures.push_back(a.request.substr(0, 60) + " -> " + reply.substr(0, 60));
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  return failures;
}

TEST(ProxyHostileLoad, ProxyStaysUpRelaysARealTunnelAndLeaksNothing) {
  ASSERT_TRUE(testsupport::raise_descriptor_limit(8192)) << "cannot open enough descriptors here";
  Upstream streamer(stream_until_gone);
  Upstream echo([](Conn& c) { c.send(c.read(5)); });
  Transcript fair;
  BLOCKED_HOSTS().replace({"blocked.test"});
  const std::string origin = "127.0.0.1:" + std::to_string(fair.port());
  const std::string secret = "GET http://blocked.test/secret HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
  const std::vector<Attempt> slipping = {
      {"GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\r\n\n" + secret, false, true},
      {"GET http://" + origin + "/ HTTP/1.1\nHost: " + origin +
           "\n\nGET http://blocked.test/secret HTTP/1.1\nHost: blocked.test\n\n",
       true, true},
      {"GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\r" + secret},
      {"CONNECT " + origin + " HTTP/1.1\r\n"},
      {"GET http://" + origin + "/partial HTTP/1.1\r\nHost: " + origin + "\r\n"},
      {"GET http://" + origin + "/secret HTTP/1.1\r\nHost: blocked.test\r\n\r\n"},
      {"GET /secret HTTP/1.1\r\nHost: " + origin + "\r\nHost: blocked.test\r\n\r\n"},
      {"GET https://blocked.test/secret HTTP/1.1\r\nHost: " + origin + "\r\n\r\n"},
  };
  ProxyServerOptions options;
  options.refuse_private_destinations = false;  // the upstreams sit on loopback
  auto started = start_proxy_server(0, options);
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = *started;
  const std::string to_echo = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
  auto real_tunnel = [&] {
    auto c = Conn::to_loopback(port);
    c.send(to_echo);
    if (c.read(kEstablished.size(), 10s) != kEstablished) return false;
    c.send("hello");
    return c.read(5, 10s) == "hello";
  };
  ASSERT_TRUE(real_tunnel());
  ASSERT_TRUE(testsupport::wait_until([&] { return echo.accepted() == 1; }, 10s));
  const std::size_t descriptors_before = testsupport::open_descriptor_count();

  testsupport::HostileMix mix;
  mix.slow_head_start = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nX-Slow: ";
  mix.long_request = "CONNECT 127.0.0.1:" + std::to_string(streamer.port()) + " HTTP/1.1\r\n\r\n";
  {
    testsupport::HostileLoad attack(port, mix);
    ASSERT_TRUE(testsupport::wait_until([&] { return attack.connected() >= 1000; }, 60s))
        << attack.connected() << " of 1000 connected";
    EXPECT_TRUE(real_tunnel()) << "no tunnel within 10 s during the attack";
    EXPECT_THAT(attempt_all(port, slipping, 8), testing::IsEmpty());
    EXPECT_TRUE(testsupport::wait_until([&] { return attack.resets_done() >= mix.resets; }, 60s))
        << attack.resets_done() << " tunnels reset";
  }
  EXPECT_TRUE(real_tunnel()) << "the proxy stopped relaying";
  // The proxy's side of each closed client, and the upstream side of each tunnel, close in their own time.
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::open_descriptor_count() <= descriptors_before; }, 60s))
      << testsupport::open_descriptor_count() << " descriptors open, " << descriptors_before << " before";

  EXPECT_THAT(fair.seen(), testing::Not(testing::HasSubstr("secret")));
  EXPECT_THAT(fair.seen(), testing::Not(testing::HasSubstr("partial")));
  EXPECT_THAT(fair.seen(), testing::HasSubstr("GET http://" + origin + "/ HTTP/1.1\r\n"));

  BLOCKED_HOSTS().clear();
  PROXY_RUNNING.store(false);
  EXPECT_TRUE(wait_until_proxy_stopped(20s));
}

}  // namespace
}  // namespace app_lib::proxy
