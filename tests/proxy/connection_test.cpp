// Proxied connections against the running proxy on a free port: refusals, tunnels and plain requests.
#include "proxy/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/blocker.hpp"
#include "proxy/server.hpp"
#include "proxy_support.hpp"
#include "support/manual_time.hpp"
#include "support/temp_dir.hpp"

#include <mutex>
#include <thread>

namespace app_lib::proxy {
namespace {

using proxytest::Conn;
using proxytest::Upstream;
using testing::HasSubstr;
using testing::Not;

TEST(ParseTargetHost, FindsTheDestinationAsTheRequestNamesIt) {
  struct Case {
    std::string text, host;
  } cases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: other.test\r\n\r\n", "example.com:443"},
      {"CONNECT\texample.com HTTP/1.1\r\n\r\n", "example.com"},
      {"GET http://example.com:8080/a/b HTTP/1.1\r\n\r\n", "example.com:8080"},
      {"GET http://example.com HTTP/1.1\r\n\r\n", "example.com"},
      {"GET HTTP://Example.com/x HTTP/1.1\r\nHost: other.test\r\n\r\n", "Example.com"},  // the scheme in any case
      {"GET / HTTP/1.1\r\nHOST: Upper.test\r\n\r\n", "Upper.test"},
      {"GET / HTTP/1.1\r\nhost:   spaced.test  \r\n\r\n", "spaced.test"},
      // Only http:// is recognised in the request line; the header names the host then.
      {"GET https://secure.test/ HTTP/1.1\r\nHost: header.test\r\n\r\n", "header.test"},
      {"GET / HTTP/1.1\r\nHost : blank.test\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\n\r\n", ""},
      {"CONNECT\r\n\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_target_host(first_line_of(c.text), c.text), c.host) << c.text;
  EXPECT_EQ(target_of("example.com", true), "example.com:443");
  EXPECT_EQ(target_of("example.com", false), "example.com:80");
  EXPECT_EQ(target_of("example.com:8080", true), "example.com:8080");
  // An IPv6 literal's own colons name no port.
  EXPECT_EQ(target_of("[::1]", false), "[::1]:80");
  EXPECT_EQ(target_of("[::ffff:c633:6402]", true), "[::ffff:c633:6402]:443");
  EXPECT_EQ(target_of("[::1]:8080", false), "[::1]:8080");
  EXPECT_EQ(host_name_of("[::1]:8080"), "[::1]");
  EXPECT_EQ(host_name_of("[::1]"), "[::1]");
  EXPECT_EQ(host_name_of("example.com:8080"), "example.com");
}

TEST(HostsAgree, RefusesASecondHostLineAndOneThatNamesAnotherAuthority) {
  struct Case {
    std::string head;
    bool agree;
  } cases[] = {
      {"GET http://allowed.test/ HTTP/1.1\r\nHost: allowed.test\r\n", true},
      {"GET http://allowed.test/ HTTP/1.1\r\nHost: Allowed.TEST:80\r\n", true},  // case and default port aside
      {"GET https://secure.test/ HTTP/1.1\r\nHost: secure.test:443\r\n", true},
      {"GET http://allowed.test/ HTTP/1.1\r\nAccept: */*\r\n", true},  // no Host line at all
      {"GET / HTTP/1.1\r\nHost: allowed.test\r\n", true},
      {"GET http://allowed.test/ HTTP/1.1\r\nHost: blocked.test\r\n", false},
      {"GET http://allowed.test:8080/ HTTP/1.1\r\nHost: allowed.test\r\n", false},
      {"GET HTTP://allowed.test/ HTTP/1.1\r\nHost: blocked.test\r\n", false},
      {"GET https://blocked.test/ HTTP/1.1\r\nHost: allowed.test\r\n", false},  // the upstream reads the URL
      {"GET / HTTP/1.1\r\nHost: allowed.test\r\nHost: blocked.test\r\n", false},
      {"GET / HTTP/1.1\r\nHost: allowed.test\r\nhost: allowed.test\r\n", false},
      {"GET / HTTP/1.1\r\nHost: allowed.test\r\nHost : blocked.test\r\n", false},
      {"GET http://allowed.test/ HTTP/1.1\r\nHost\t: blocked.test\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hosts_agree(first_line_of(c.head), c.head), c.agree) << c.head;
}

TEST(PrivateAddress, CoversTheRangesAndNothingElse) {
  struct Case {
    const char* address;
    bool is_private;
  } cases[] = {
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.1.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.0.10", true},
      {"::", true},
      {"::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"224.0.0.1", false},
      {"203.0.113.10", false},
      {"::10.0.0.1", false},
      {"fec0::1", false},
      {"::ffff:203.0.113.1", false},
      {"2001:db8::1", false},
      {"ff02::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_private_address(asio::ip::make_address(c.address)), c.is_private) << c.address;
}

class ProxyConnectionTest : public testing::Test {
 protected:
  void start(ProxyServerOptions options = {}) {
    auto started = start_proxy_server(0, options);
    ASSERT_TRUE(started) << started.error();
    port_ = *started;
  }
  void TearDown() override {
    BLOCKED_HOSTS().clear();
    PROXY_RUNNING.store(false);
    EXPECT_TRUE(wait_until_proxy_stopped(std::chrono::seconds(20)));
  }
  // Sends one request and reads the whole answer.
  std::string exchange(std::string_view request) {
    auto c = Conn::to_loopback(port_);
    c.send(request);
    return c.read_to_end();
  }
  static ProxyServerOptions local_upstream() {
    ProxyServerOptions o;
    o.refuse_private_destinations = false;
    return o;
  }
  std::uint16_t port_ = 0;
};

TEST_F(ProxyConnectionTest, BlockedHostsGetTheHtmlRefusalForTunnelsAndPlainRequests) {
  start(local_upstream());
  Upstream never([](Conn&) {});
  BLOCKED_HOSTS().replace({"Example.com", "other.test"});
  testing::internal::CaptureStdout();
  const std::string up = std::to_string(never.port());
  EXPECT_EQ(exchange("CONNECT sub.example.com:" + up + " HTTP/1.1\r\n\r\n"), kBlockedReply);
  EXPECT_EQ(exchange("GET http://EXAMPLE.COM.:" + up + "/ HTTP/1.1\r\n\r\n"), kBlockedReply);
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: other.test\r\n\r\n"), kBlockedReply);
  EXPECT_EQ(exchange("GET http://x\x1b[2J.other.test/ HTTP/1.1\r\n\r\n"), kBlockedReply);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr(std::string(kProxyTag) + "Blocked request to: sub.example.com:" + up + "\n"));
  EXPECT_THAT(out, HasSubstr(std::string(kProxyTag) + "Blocked request to: EXAMPLE.COM.:" + up + "\n"));
  EXPECT_THAT(out, HasSubstr("Blocked request to: x\\x1b[2J.other.test\n"));
  EXPECT_EQ(never.accepted(), 0);
}

TEST_F(ProxyConnectionTest, PrivateAndLoopbackDestinationsAreRefused) {
  start();
  testing::internal::CaptureStdout();
  for (const char* target :
       {"127.0.0.1:1", "127.0.0.1", "10.1.2.3:8080", "192.168.0.10", "169.254.1.1:80", "[::1]:443", "[fe80::1]:443"}) {
    EXPECT_EQ(exchange(std::string("CONNECT ") + target + " HTTP/1.1\r\n\r\n"), kPrivateReply) << target;
  }
  EXPECT_EQ(exchange("GET http://127.0.0.1:9/x HTTP/1.1\r\n\r\n"), kPrivateReply);
  // A bracketed literal without a port gets the default one; a port that is no number cannot be resolved.
  EXPECT_EQ(exchange("CONNECT [::1] HTTP/1.1\r\n\r\n"), kPrivateReply);
  EXPECT_EQ(exchange("CONNECT 10.0.0.1:http HTTP/1.1\r\n\r\n"), kUnreachableReply);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out,
              HasSubstr(std::string(kProxyTag) + "Blocked request to private/loopback destination: 127.0.0.1:443\n"));
  EXPECT_THAT(out, HasSubstr("Blocked request to private/loopback destination: 127.0.0.1:9\n"));
  EXPECT_THAT(out, HasSubstr("Blocked request to private/loopback destination: [::1]:443\n"));
}

TEST_F(ProxyConnectionTest, SilentClientsAndRequestsWithoutHostAreClosedWithoutReply) {
  ProxyServerOptions o;
  o.head_timeout = std::chrono::milliseconds(300);
  auto time = std::make_shared<testsupport::ManualTimeSource>();
  o.time = time;
  start(o);
  {
    auto c = Conn::to_loopback(port_);
    c.send("GET / HTTP/1.1\r\n");  // never ends its head
    ASSERT_TRUE(time->wait_armed(1));
    time->advance(std::chrono::milliseconds(300));
    EXPECT_EQ(c.read_to_end(), "");
    EXPECT_TRUE(c.saw_eof());
  }
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"), "");
  auto c = Conn::to_loopback(port_);
  c.shutdown_send();  // nothing at all
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_TRUE(c.saw_eof());
}

TEST_F(ProxyConnectionTest, AClosedUpstreamPortGetsBadGateway) {
  start(local_upstream());
  std::uint16_t closed;
  {
    Upstream gone([](Conn&) {});
    closed = gone.port();
  }
  EXPECT_EQ(exchange("CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n"), kUnreachableReply);
}

TEST_F(ProxyConnectionTest, TunnelCarriesEarlyBytesBothWaysAndHalfCloses) {
  start(local_upstream());
  std::string seen;
  Upstream echo([&seen](Conn& c) {
    seen = c.read_to_end();  // until the client's half-close arrives
    c.send("reply:" + seen);
  });
  BLOCKED_HOSTS().replace({"elsewhere.test"});
  auto c = Conn::to_loopback(port_);
  // The first bytes of the tunnel come in the same packet as the head.
  c.send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly-");
  EXPECT_EQ(c.read(kTunnelReply.size()), kTunnelReply);
  c.send("late");
  c.shutdown_send();
  EXPECT_EQ(c.read_to_end(), "reply:early-late");
  EXPECT_TRUE(c.saw_eof());
  EXPECT_EQ(seen, "early-late");
}

TEST_F(ProxyConnectionTest, ClearingTheFlagClosesAnOpenTunnel) {
  start(local_upstream());
  std::atomic<bool> upstream_saw_end{false};
  Upstream hold([&](Conn& c) {
    c.read_to_end();
    upstream_saw_end = c.saw_eof();
  });
  auto c = Conn::to_loopback(port_);
  c.send("CONNECT 127.0.0.1:" + std::to_string(hold.port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(c.read(kTunnelReply.size()), kTunnelReply);
  PROXY_RUNNING.store(false);
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_TRUE(c.saw_eof());
  EXPECT_TRUE(wait_until_proxy_stopped(std::chrono::seconds(20)));
  // The upstream's own thread records the end; it may still be on its way there.
  EXPECT_TRUE(testsupport::wait_until([&] { return upstream_saw_end.load(); }, std::chrono::seconds(20)));
}

// The upstream reads one request head and the body the test expects, then answers and closes.
struct RecordingUpstream {
  explicit RecordingUpstream(std::size_t body_bytes, const char* address = "127.0.0.1", std::uint16_t port = 0)
      : server(
            [this, body_bytes](Conn& c) {
              std::string got = c.read_until("\r\n\r\n");
              auto head_end = got.find("\r\n\r\n") + 4;
              while (got.size() < head_end + body_bytes) {
                auto more = c.read(head_end + body_bytes - got.size());
                if (more.empty()) break;
                got += more;
              }
              // Anything more the proxy sent would show up here before the deadline.
              got += c.read(SIZE_MAX, std::chrono::milliseconds(200));
              {
                std::lock_guard lock(mutex);
                received = got;
              }
              c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            },
            address, port) {}
  std::string get() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::mutex mutex;
  std::string received;
  Upstream server;
};

// Browsers put A-labels on the wire whatever the user typed; other clients may send the name as it is.
TEST_F(ProxyConnectionTest, AUnicodeEntryBlocksItsALabelAndUnicodeFormsPlainAndThroughConnect) {
  start(local_upstream());
  Upstream never([](Conn&) {});
  const std::string up = std::to_string(never.port());
  for (const char* entry : {"bücher.test", "xn--bcher-kva.test"}) {
    BLOCKED_HOSTS().replace({entry});
    for (const std::string host : {"xn--bcher-kva.test", "XN--BCHER-KVA.test", "bücher.test", "BÜCHER.TEST.",
                                   "sub.xn--bcher-kva.test", "sub.bücher.test"}) {
      EXPECT_EQ(exchange("CONNECT " + host + ":" + up + " HTTP/1.1\r\n\r\n"), kBlockedReply) << entry << " " << host;
      EXPECT_EQ(exchange("GET http://" + host + ":" + up + "/ HTTP/1.1\r\n\r\n"), kBlockedReply)
          << entry << " " << host;
      EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), kBlockedReply) << entry << " " << host;
    }
  }
  EXPECT_EQ(never.accepted(), 0);
}

// An address blocked under one spelling is blocked under every spelling that reaches it: what inet_aton
// reads (so the resolver, and browsers for URLs), and IPv4-mapped IPv6. The upstream stands at the blocked
// address on loopback, so a spelling that slipped through would reach it.
TEST_F(ProxyConnectionTest, ABlockedAddressIsBlockedUnderEverySpellingPlainAndThroughConnect) {
  start(local_upstream());
  Upstream target([](Conn&) {}, "127.0.0.2");
  const std::string up = std::to_string(target.port());
  for (const char* entry : {"127.0.0.2", "2130706434", "0x7f.0.0.2"}) {
    BLOCKED_HOSTS().replace({entry});
    for (const std::string host : {"127.0.0.2", "127.0.0.2.", "[::ffff:7f00:2]", "[::FFFF:127.0.0.2]", "2130706434",
                                   "0x7f.0x0.0x0.0x2", "0177.0.0.02", "127.0.2", "127.2", "0x7f000002"}) {
      EXPECT_EQ(exchange("CONNECT " + host + ":" + up + " HTTP/1.1\r\n\r\n"), kBlockedReply) << entry << " " << host;
      EXPECT_EQ(exchange("GET http://" + host + ":" + up + "/ HTTP/1.1\r\n\r\n"), kBlockedReply)
          << entry << " " << host;
    }
  }
  EXPECT_EQ(target.accepted(), 0);
  // Another address is not blocked.
  RecordingUpstream other(0);
  EXPECT_THAT(exchange("GET http://127.0.0.1:" + std::to_string(other.server.port()) + "/ HTTP/1.1\r\n\r\n"),
              HasSubstr("\r\n\r\nok"));
}

// A link to an IPv6 literal without a port goes to port 80, as any other link without one.
TEST_F(ProxyConnectionTest, AnIpv6LiteralWithoutAPortIsForwardedToPort80) {
  start(local_upstream());
  std::unique_ptr<RecordingUpstream> up;
  try {
    up = std::make_unique<RecordingUpstream>(0, "::1", 80);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot listen on [::1]:80 (" << e.what() << ")";
  }
  EXPECT_THAT(exchange("GET http://[::1]/v6 HTTP/1.1\r\nHost: [::1]\r\n\r\n"), HasSubstr("\r\n\r\nok"));
  EXPECT_THAT(up->get(), testing::StartsWith("GET http://[::1]/v6 HTTP/1.1\r\n"));
}

TEST_F(ProxyConnectionTest, PlainRequestIsForwardedAloneWithConnectionClose) {
  start(local_upstream());
  RecordingUpstream up(5);
  BLOCKED_HOSTS().replace({"blocked.test"});
  const std::string origin = "127.0.0.1:" + std::to_string(up.server.port());
  auto c = Conn::to_loopback(port_);
  // A kept-alive, pipelining client: the second request names a blocked host.
  c.send("POST http://" + origin + "/form HTTP/1.1\r\nHost: " + origin +
         "\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive,\r\n Upgrade\r\nContent-Length: 5\r\n\r\nhello"
         "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
  EXPECT_EQ(c.read_to_end(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(c.saw_eof());
  EXPECT_EQ(up.get(), "POST http://" + origin + "/form HTTP/1.1\r\nHost: " + origin +
                          "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

TEST_F(ProxyConnectionTest, ChunkedBodyIsForwardedToItsEndAndNoFurther) {
  start(local_upstream());
  const std::string body = "4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\nTrailer: t\r\n\r\n";
  RecordingUpstream up(body.size());
  const std::string origin = "127.0.0.1:" + std::to_string(up.server.port());
  auto c = Conn::to_loopback(port_);
  const std::string head =
      "PUT http://" + origin + "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n";
  c.send(head + body.substr(0, 7));  // the rest comes later, in two parts
  c.send(body.substr(7, 10));
  c.send(body.substr(17) + "GET http://" + origin + "/second HTTP/1.1\r\n\r\n");
  EXPECT_THAT(c.read_to_end(), HasSubstr("\r\n\r\nok"));
  EXPECT_EQ(up.get(),
            "PUT http://" + origin + "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + body);
}

// Everything an upstream receives on each connection, from its first byte (however late the proxy sends it)
// until the proxy has been quiet for 300 ms.
struct TranscriptUpstream {
  TranscriptUpstream()
      : server([this](Conn& c) {
          std::string got;
          for (auto more = c.read(1, std::chrono::seconds(30)); !more.empty();
               more = c.read(SIZE_MAX, std::chrono::milliseconds(300)))
            got += more;
          std::lock_guard lock(mutex);
          seen += got;
          ++ended;
        }) {}
  std::string get() {
    std::lock_guard lock(mutex);
    return seen;
  }
  int transcripts() {
    std::lock_guard lock(mutex);
    return ended;
  }
  std::mutex mutex;
  std::string seen;
  int ended = 0;
  Upstream server;
};

TEST_F(ProxyConnectionTest, ASmuggledSecondRequestNeverReachesTheUpstream) {
  start(local_upstream());
  BLOCKED_HOSTS().replace({"blocked.test"});
  TranscriptUpstream up;
  const std::string origin = "127.0.0.1:" + std::to_string(up.server.port());
  const std::string second = "GET http://blocked.test/secret HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
  const std::string sent_on =
      "GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\r\nConnection: close\r\n\r\n";
  {  // CR LF lines, the blank line a bare LF
    auto c = Conn::to_loopback(port_);
    c.send("GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\r\n\n" + second);
    c.read_to_end();
  }
  {  // bare-LF lines, then the client's half-close
    auto c = Conn::to_loopback(port_);
    c.send("GET http://" + origin + "/ HTTP/1.1\nHost: " + origin +
           "\n\nGET http://blocked.test/secret HTTP/1.1\nHost: blocked.test\n\n");
    c.shutdown_send();
    c.read_to_end();
  }
  {  // a CR that ends no line here could end one there
    auto c = Conn::to_loopback(port_);
    c.send("GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\rX: 1\r\n\r\n");
    EXPECT_EQ(c.read_to_end(), "");
    EXPECT_TRUE(c.saw_eof());
  }
  EXPECT_TRUE(testsupport::wait_until([&] { return up.transcripts() >= 2; }, std::chrono::seconds(40)));
  EXPECT_EQ(up.get(), sent_on + sent_on);
  EXPECT_EQ(up.server.accepted(), 2);
}

TEST_F(ProxyConnectionTest, APartialHeadIsClosedUnansweredAtTheTimeLimit) {
  ProxyServerOptions o = local_upstream();
  o.head_timeout = std::chrono::milliseconds(300);
  auto time = std::make_shared<testsupport::ManualTimeSource>();
  o.time = time;
  start(o);
  Upstream up([](Conn& c) { c.read_to_end(); });
  const std::string origin = "127.0.0.1:" + std::to_string(up.port());
  for (const std::string& partial :
       {"CONNECT " + origin + " HTTP/1.1\r\n", "GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\r\n",
        "GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\r\n\r"}) {
    auto c = Conn::to_loopback(port_);
    c.send(partial);
    ASSERT_TRUE(time->wait_armed(1)) << partial;
    time->advance(std::chrono::milliseconds(300));
    EXPECT_EQ(c.read_to_end(), "") << partial;
    EXPECT_TRUE(c.saw_eof()) << partial;
  }
  EXPECT_EQ(up.accepted(), 0);
}

// A head that never reached its blank line would go upstream as it is; a lone CR in it could end a line
// there, so it goes nowhere. Cut by the client's end of stream and by the head cap.
TEST_F(ProxyConnectionTest, AHeadCutShortWithALoneCrReachesNoUpstream) {
  start(local_upstream());
  BLOCKED_HOSTS().replace({"blocked.test"});
  TranscriptUpstream up;
  const std::string origin = "127.0.0.1:" + std::to_string(up.server.port());
  const std::string head = "GET http://" + origin + "/ HTTP/1.1\r\nX-A: 1\rHost: blocked.test\r\n";
  {
    auto c = Conn::to_loopback(port_);
    c.send(head);
    c.shutdown_send();
    EXPECT_EQ(c.read_to_end(), "");
    EXPECT_TRUE(c.saw_eof());
  }
  {
    auto c = Conn::to_loopback(port_);
    c.send(head + "X-Long: " + std::string(kHeadLimit, 'a'));  // and the client stays
    EXPECT_EQ(c.read_to_end(), "");
    EXPECT_TRUE(c.saw_eof());
  }
  EXPECT_EQ(up.server.accepted(), 0);
}

// Refused before the proxy connects anywhere: a request whose host is not the one tested, and one whose body
// cannot be framed (the upstream and the proxy could read two lengths differently).
TEST_F(ProxyConnectionTest, RequestsWhoseHostOrBodyCannotBeToldAreRefusedBeforeConnecting) {
  start(local_upstream());
  BLOCKED_HOSTS().replace({"blocked.test"});
  TranscriptUpstream up;
  const std::string origin = "127.0.0.1:" + std::to_string(up.server.port());
  const std::string post = "POST http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\r\n";
  for (const std::string& refused :
       {"GET http://" + origin + "/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: " + origin + "\r\nHost: blocked.test\r\n\r\n",
        "GET https://blocked.test/ HTTP/1.1\r\nHost: " + origin + "\r\n\r\n",
        post + "Content-Length: 4\r\nContent-Length: 40\r\n\r\nbody", post + "Content-Length: 4, 5\r\n\r\nbody",
        post + "Transfer-Encoding: chunked, gzip\r\n\r\n4\r\nbody\r\n0\r\n\r\n"}) {
    EXPECT_EQ(exchange(refused), "") << refused;
  }
  // The scheme in capitals names the host that is tested.
  EXPECT_EQ(exchange("GET HTTP://blocked.test/ HTTP/1.1\r\nHost: " + origin + "\r\n\r\n"), kBlockedReply);
  EXPECT_EQ(up.server.accepted(), 0);
  // Hosts that agree go through.
  auto c = Conn::to_loopback(port_);
  c.send("GET HTTP://" + origin + "/ok HTTP/1.1\r\nHost: " + origin + "\r\n\r\n");
  EXPECT_TRUE(testsupport::wait_until([&] { return up.get().find("/ok HTTP/1.1") != std::string::npos; },
                                      std::chrono::seconds(10)));
}

// The cap (64 KiB) is written out, not taken from the code, so that a changed cap fails here.
TEST_F(ProxyConnectionTest, TheDefaultHeadCapStopsReadingAHeadWithoutItsEnd) {
  constexpr std::size_t kCap = 65'536;
  static_assert(kHeadLimit == kCap);
  start(local_upstream());  // the head cap as the program has it
  std::mutex mutex;
  std::string got;
  Upstream up([&](Conn& c) {
    std::string all = c.read(kCap + 1);
    all += c.read(SIZE_MAX, std::chrono::milliseconds(300));  // anything past the cap would come now
    std::lock_guard lock(mutex);
    got = all;
  });
  const std::string origin = "127.0.0.1:" + std::to_string(up.port());
  const std::string head =
      "GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\r\nX-Long: " + std::string(100 * 1024, 'a');
  auto c = Conn::to_loopback(port_);
  c.send(head);  // 100 KiB, no blank line, and the client stays
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return !got.empty();
      },
      std::chrono::seconds(10)));
  std::lock_guard lock(mutex);
  EXPECT_GT(got.size(), kCap);
  EXPECT_LE(got.size(), kCap + kHeadReadChunk);
  EXPECT_EQ(got, head.substr(0, got.size()));
}

}  // namespace
}  // namespace app_lib::proxy
