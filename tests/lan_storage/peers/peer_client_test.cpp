// The peer client: its request bytes, how it reads a reply as the bytes come, and whole exchanges with fake
// peers on loopback that answer well, slowly, never, with a huge head or with garbage.
#include "lan_storage/peers/peer_client.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>

#include "../fake_peer.hpp"
#include "runtime/runtime.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace app_lib::lan_storage;
using namespace std::chrono_literals;
using lantest::FakePeer;

// The connect form drops every bracket ("[[fe80::1]]" gives "fe80::1"). The Host form keeps text
// that is already bracketed and brackets a bare IPv6 literal.
TEST(PeerClientRequest, HostForms) {
  struct Case {
    std::string host, connect, header;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", "192.168.1.20"},
      {"fe80::1", "fe80::1", "[fe80::1]"},
      {"[fe80::1]", "fe80::1", "[fe80::1]"},
      {"[[fe80::1]]", "fe80::1", "[[fe80::1]]"},
      {"studio.local", "studio.local", "studio.local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_connection_host(c.host), c.connect) << c.host;
    EXPECT_EQ(peer_header_host(c.host), c.header) << c.host;
  }
}

// The head lines always come in this order: request line, Host with port, Content-Type,
// Content-Length (0 for an empty body), Authorization only when a token is given, Connection:
// close, then a blank line and the body. Here "{\"a\":1}" is 7 bytes.
TEST(PeerClientRequest, BytesWithAndWithoutToken) {
  EXPECT_EQ(peer_request_text("GET", "/api/mounts", "fe80::1", 42880, "", std::nullopt),
            "GET /api/mounts HTTP/1.1\r\nHost: [fe80::1]:42880\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(peer_request_text("POST", "/api/pair/verify", "192.168.1.20", 42880, R"({"a":1})", "vorna_tok_ab"),
            "POST /api/pair/verify HTTP/1.1\r\nHost: 192.168.1.20:42880\r\nContent-Type: application/json\r\n"
            "Content-Length: 7\r\nAuthorization: Bearer vorna_tok_ab\r\nConnection: close\r\n\r\n{\"a\":1}");
}

TEST(PeerClientRequest, ControlCharactersAreRefused) {
  // Percent-encoded CR LF is only text, so it is allowed; only raw control bytes are refused.
  EXPECT_FALSE(peer_request_refusal("10.0.0.2", "GET", "/api/tree?mount_id=a%0D%0A", "tok"));
  struct Case {
    std::string host, method, path;
    std::optional<std::string> token;
    std::string what;
  } cases[] = {
      {"10.0.0.2\r\nX: y", "GET", "/", std::nullopt, "host"},
      {"10.0.0.2", "GET /x HTTP/1.1\r\n", "/", std::nullopt, "method"},
      {"10.0.0.2", "GET", "/api/mounts HTTP/1.1\r\nHost: evil\r\n\r\n", std::nullopt, "path"},
      {"10.0.0.2", "GET", "/", "tok\nX-Injected: 1", "token"},
      {"10.0.0.2", "GET",
       "/a\xc2\x85"
       "b",
       std::nullopt, "path"},  // U+0085
  };
  for (const auto& c : cases) {
    auto refusal = peer_request_refusal(c.host, c.method, c.path, c.token);
    ASSERT_TRUE(refusal) << c.what;
    // The refusal names the first field holding a control character. This includes C1 characters
    // such as U+0085 encoded in UTF-8.
    EXPECT_EQ(*refusal, "Refused to send the request: its " + c.what + " holds a control character");
  }
}

TEST(PeerClientReply, StatusLineAndContentLength) {
  struct Status {
    std::string head;
    std::uint16_t status;
  } statuses[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.1   404   Not Found", 404},
      {"HTTP/1.1 +204", 204},
      {"HTTP/1.1 OK 200", 500},
      {"HTTP/1.1 65536 Big", 500},
      {"HTTP/1.1", 500},
      {"", 500},
      {"HTTP/1.1 65535\r\nX: 1", 65535},
      {"HTTP/1.1 -1", 500},
  };
  // Status rules: only the first line counts, and the first token after the version is read as a
  // decimal number, with a leading '+' allowed. A missing, non-numeric, negative or over-65535
  // value gives 500.
  for (const auto& s : statuses) EXPECT_EQ(reply_status_code(s.head), s.status) << s.head;

  struct Length {
    std::string head;
    std::optional<std::uint64_t> length;
  } lengths[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5", 5},
      {"HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:    12   ", 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: +7", 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: -7", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4", 4},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: zz", 3},  // the unreadable one is ignored
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 3", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", std::nullopt},
  };
  // Content-Length rules: the name is matched without regard to case, and the value is trimmed.
  // The last readable value wins and unreadable ones are skipped. An overflowing value or a
  // chunked reply has no usable length, so the result is nullopt.
  for (const auto& l : lengths) EXPECT_EQ(reply_declared_length(l.head), l.length) << l.head;
}

// Feeds the chunks as reads would bring them; a chunk of nullopt stands for the peer closing.
struct Fed {
  std::optional<std::string> error;
  bool complete = false;
  PeerReply reply;
};
// Stops at the first error from add() and returns only that error. A nullopt chunk closes the
// reader; complete() and result() are read only after all chunks.
Fed feed(const std::vector<std::optional<std::string>>& chunks) {
  PeerReplyReader reader;
  Fed fed;
  for (const auto& chunk : chunks) {
    if (!chunk) {
      reader.close();
      break;
    }
    if (auto error = reader.add(*chunk)) {
      fed.error = error;
      return fed;
    }
  }
  fed.complete = reader.complete();
  fed.reply = reader.result();
  return fed;
}

// Rules the table shows: a declared length cuts the body, and the head's end may be split across
// reads. Without a usable length the reply is complete only at the close. A close before any
// status gives 500 with an empty body. Each invalid UTF-8 byte in the body becomes U+FFFD.
TEST(PeerClientReply, ReadingTable) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> chunks;
    bool complete;
    PeerReply reply;
  } cases[] = {
      {"declared length cuts extra bytes", {ok + "Content-Length: 5\r\n\r\n0123456789"}, true, {200, "01234"}},
      {"head end split over reads", {ok + "Content-Length: 2\r", "\n\r", "\nab"}, true, {200, "ab"}},
      {"one byte at a time",
       {"H", "T", "T", "P", "/1.1 201 C\r\n", "Content-Length: 1\r\n", "\r", "\n", "z"},
       true,
       {201, "z"}},
      {"unreadable length: read until the close",
       {ok + "Content-Length: 1x\r\n\r\nabc", "def", std::nullopt},
       true,
       {200, "abcdef"}},
      {"no length, still open", {ok + "\r\nabc"}, false, {200, "abc"}},
      {"closed before any byte", {std::nullopt}, true, {500, ""}},
      {"closed after a bare status line", {"HTTP/1.1 204 No Content\r\n", std::nullopt}, true, {204, ""}},
      {"closed inside the head", {"HTTP/1.1 302 Found\r\nLocation: x", std::nullopt}, true, {302, ""}},
      {"shorter body than declared", {ok + "Content-Length: 10\r\n\r\nabc", std::nullopt}, true, {200, "abc"}},
      {"declared zero", {ok + "Content-Length: 0\r\n\r\n"}, true, {200, ""}},
      {"garbage", {"\x01\x02 garbage\r\n\r\n\xff\xfe", std::nullopt}, true, {500, "\xef\xbf\xbd\xef\xbf\xbd"}},
      {"invalid UTF-8 in the body", {ok + "Content-Length: 3\r\n\r\na\xffz"}, true, {200, "a\xef\xbf\xbdz"}},
  };
  for (const auto& c : cases) {
    const Fed fed = feed(c.chunks);
    ASSERT_FALSE(fed.error) << c.name << ": " << *fed.error;
    EXPECT_EQ(fed.complete, c.complete) << c.name;
    EXPECT_EQ(fed.reply, c.reply) << c.name;
  }
}

TEST(PeerClientReply, Limits) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // A head without its end: 65,536 bytes are still read on, 65,537 fail.
  PeerReplyReader long_head;
  // 17 + 65519 = 65,536 bytes of head with no end still reads on; one byte more reports the head
  // limit.
  EXPECT_FALSE(long_head.add(ok + std::string(65536 - ok.size(), 'h')));
  EXPECT_EQ(long_head.add("h"), "HTTP header size limit exceeded");

  // 10,485,760 bytes (10 MiB) is the body limit. A declared length one above it is refused as soon
  // as the head ends.
  EXPECT_EQ(feed({ok + "Content-Length: 10485761\r\n\r\n"}).error,
            "Response payload too large (10485761 bytes exceeds 10MB limit)");
  PeerReplyReader largest;
  EXPECT_FALSE(largest.add(ok + "Content-Length: 10485760\r\n\r\n"));
  // With the head read and the whole body missing, a full chunk is asked for.
  EXPECT_EQ(largest.next_read_size(), kPeerReadChunkBytes);
  EXPECT_FALSE(largest.add(std::string(10485760 - 1, 'b')));
  // After 10,485,759 of 10,485,760 bytes, only the one missing byte is asked for, so no read runs
  // past the declared body.
  EXPECT_EQ(largest.next_read_size(), 1u);  // never more than the missing bytes
  EXPECT_FALSE(largest.add("b"));
  EXPECT_TRUE(largest.complete());
  EXPECT_EQ(largest.result().body.size(), 10485760u);

  // Without a length the body is bounded too.
  PeerReplyReader unbounded;
  EXPECT_FALSE(unbounded.add(ok + "\r\n" + std::string(10485760, 'u')));
  // At exactly 10,485,760 bytes without a length, one more byte is asked for, only to learn
  // whether the body goes on. If it does, that byte is over the limit.
  EXPECT_EQ(unbounded.next_read_size(), 1u);
  EXPECT_EQ(unbounded.add("u"),
            "Response payload too large (more than 10485760 bytes without Content-Length; 10MB limit)");

  // Time running out or a failing read: an error while the head or a declared body is awaited, not after.
  PeerReplyReader in_head;
  // Only the start of a status line has arrived, so the head is still awaited.
  in_head.add("HTTP/1.1 200");
  EXPECT_EQ(in_head.timed_out(), "Read response timed out");
  EXPECT_EQ(in_head.read_failed("Connection reset by peer"), "Read error: Connection reset by peer");
  // A body without a length has no end to wait for, so a timeout or read failure here ends it with
  // what came, not with an error.
  PeerReplyReader open_body;
  open_body.add(ok + "\r\npartial");
  EXPECT_FALSE(open_body.timed_out());
  EXPECT_FALSE(open_body.read_failed("Connection reset by peer"));
}

// ---- whole exchanges

class PeerClientExchange : public testing::Test {
 protected:
  // Runs the whole call on the test's runtime and blocks until it ends, using the current
  // options_.
  std::expected<PeerReply, std::string> request(std::string host, std::uint16_t port, std::string method = "GET",
                                                std::string path = "/api/mounts",
                                                std::optional<std::string> body = std::nullopt,
                                                std::optional<std::string> token = std::nullopt) {
    return runtime::block_on(rt_, lan_http_request(std::move(host), port, std::move(method), std::move(path),
                                                   std::move(body), std::move(token), options_));
  }
  // Turns an unexpected success into text, so a failed comparison shows its status.
  static std::string error_of(const std::expected<PeerReply, std::string>& r) {
    return r ? "succeeded with " + std::to_string(r->status) : r.error();
  }
  // The call's error and how long it took.
  std::pair<std::string, std::chrono::steady_clock::duration> failure(std::uint16_t port) {
    // Measured on the real steady clock, not on time_.
    const auto start = std::chrono::steady_clock::now();
    auto r = request("127.0.0.1", port);
    const auto took = std::chrono::steady_clock::now() - start;
    return {error_of(r), took};
  }
  // The call, which only its 300 ms limit can end, on the clock the test moves: once the limit's wait is armed
  // (and `ready` holds), the call still waits at 299 ms and has ended at 300 ms.
  std::expected<PeerReply, std::string> at_its_limit(
      const std::string& host, std::uint16_t port, const std::function<bool()>& ready = [] { return true; }) {
    // On its own thread, because request() blocks; the test thread meanwhile moves time_.
    auto call = std::async(std::launch::async, [&] { return request(host, port); });
    // Exactly one armed wait on time_ means the call is waiting on its limit and nothing else.
    const bool armed = testsupport::wait_until([&] { return ready() && time_->armed() == 1; }, 20s);
    EXPECT_TRUE(armed) << time_->armed() << " waits armed";
    if (armed) {
      // At 299 ms the same wait must still be armed and the call unfinished; the last 1 ms must
      // end it.
      time_->advance(299ms);
      EXPECT_EQ(time_->armed(), 1u) << "ended before its limit";
      EXPECT_NE(call.wait_for(0s), std::future_status::ready) << "ended before its limit";
      time_->advance(1ms);
    }
    // If the call still runs, an hour on time_ frees it, so call.get() cannot hang the test.
    if (call.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting past its limit";
      time_->advance(1h);
    }
    return call.get();
  }

  std::shared_ptr<testsupport::ManualTimeSource> time_ = std::make_shared<testsupport::ManualTimeSource>();
  // Both the connect and the read limit are 300 ms of time_.
  PeerClientOptions options_{.connect_limit = 300ms, .read_limit = 300ms, .resolver = {}};
  // Its limits are measured on time_: they strike only when a test moves it.
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4, .time = time_}};
};

TEST_F(PeerClientExchange, SendsTheRequestAndReadsTheReply) {
  FakePeer peer(lantest::answer(lantest::json_reply(200, R"({"ok":true})")));
  auto r = request("127.0.0.1", peer.port(), "POST", "/api/pair/request", R"({"x":"y"})", "vorna_tok_1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (PeerReply{200, R"({"ok":true})"}));
  ASSERT_EQ(peer.requests().size(), 1u);
  // The peer received byte for byte the text peer_request_text builds for the same arguments.
  EXPECT_EQ(peer.requests()[0],
            peer_request_text("POST", "/api/pair/request", "127.0.0.1", peer.port(), R"({"x":"y"})", "vorna_tok_1"));
}

TEST_F(PeerClientExchange, BracketedIpv6Host) {
  std::unique_ptr<FakePeer> peer;
  // FakePeer throws runtime_error when it cannot bind ::1; the test is then skipped.
  try {
    peer = std::make_unique<FakePeer>(lantest::answer(lantest::json_reply(204, "")), "::1");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // Both spellings connect. The loop below checks that each sent a bracketed Host header with the
  // port.
  for (const std::string host : {"::1", "[::1]"}) {
    auto r = request(host, peer->port());
    ASSERT_TRUE(r) << host << ": " << r.error();
    EXPECT_EQ(r->status, 204);
  }
  for (const auto& seen : peer->requests())
    EXPECT_NE(seen.find("\r\nHost: [::1]:" + std::to_string(peer->port()) + "\r\n"), std::string::npos) << seen;
}

TEST_F(PeerClientExchange, RefusalsComeBeforeAnyConnection) {
  FakePeer peer(lantest::answer(lantest::json_reply(200, "{}")));
  // Ports below 1024 are refused before any connection. So are control characters in the host or
  // path.
  EXPECT_EQ(request("127.0.0.1", 1023).error(),
            "Access denied: Connection to privileged port 1023 is blocked for security");
  EXPECT_EQ(request("127.0.0.1\r\nX: 1", peer.port()).error(),
            "Refused to send the request: its host holds a control character");
  EXPECT_EQ(request("127.0.0.1", peer.port(), "GET", "/a\nb").error(),
            "Refused to send the request: its path holds a control character");
  // accepted() counts connections the fake peer took. Only this last call reached it.
  EXPECT_TRUE(request("127.0.0.1", peer.port()));
  EXPECT_EQ(peer.accepted(), 1u);  // only the good one connected
}

TEST_F(PeerClientExchange, ConnectionFailures) {
  // Refused: a port that was just free.
  std::uint16_t closed_port = 0;
  {
    // The peer is destroyed at the end of the block, leaving a port nobody listens on.
    FakePeer gone(lantest::answer(""));
    closed_port = gone.port();
  }
  EXPECT_EQ(request("127.0.0.1", closed_port).error(),
            "Failed to connect to peer 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");

  // The resolver's own text; names never go to a real resolver in tests.
  options_.resolver = [](const std::string& host,
                         std::uint16_t) -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
    // The resolver gets the host with its brackets stripped, while the error quotes the host as
    // the caller gave it.
    return std::unexpected("Name or service not known (" + host + ")");
  };
  EXPECT_EQ(request("[studio.lan]", 4242).error(),
            "Failed to connect to peer [studio.lan]:4242: Name or service not known (studio.lan)");

  // Resolved names are tried in order; the first that connects is used.
  FakePeer peer(lantest::answer(lantest::json_reply(200, "[]")));
  options_.resolver = [&](const std::string&,
                          std::uint16_t port) -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
    // The first endpoint is refused and the second succeeds: a refusal moves on to the next
    // endpoint instead of failing the call.
    return std::vector<asio::ip::tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), closed_port},
                                                {asio::ip::make_address("127.0.0.1"), port}};
  };
  auto r = request("studio.lan", peer.port());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "[]");
}

TEST_F(PeerClientExchange, SlowResolutionEndsAtTheConnectLimit) {
  // Shared: the job outlives the call and may even start after the test body has ended.
  auto release = std::make_shared<std::latch>(1);
  // The resolver blocks until released, so only the connect limit can end the call.
  options_.resolver = [release](const std::string&,
                                std::uint16_t) -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
    release->wait();
    return std::unexpected("late");
  };
  auto r = at_its_limit("slow.lan", 4242);
  // Released only after the call has ended, so the blocked resolver job can return. The shared
  // latch outlives the test body.
  release->count_down();
  EXPECT_EQ(error_of(r), "Connection timed out");
}

TEST_F(PeerClientExchange, PeerThatNeverAcceptsEndsAtTheConnectLimit) {
  // The fake peer listens but never accepts.
  FakePeer peer(FakePeer::NeverAccepting{});
  // Fill the accept queue: later connection attempts get no answer at all.
  std::vector<int> fillers;
  // Four non-blocking connections take up the accept queue before the measured call, so its
  // connection attempt gets no answer.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  auto r = at_its_limit("127.0.0.1", peer.port());
  for (int fd : fillers) ::close(fd);
  EXPECT_EQ(error_of(r), "Connection timed out");
}

// by_the_limit cases must end exactly at the 300 ms read limit. The others fail on the bytes
// received, without waiting.
TEST_F(PeerClientExchange, HostilePeersEndWithinTheReadLimit) {
  using Connection = FakePeer::Connection;
  struct Case {
    std::string name;
    FakePeer::Script script;
    std::string error;
    bool by_the_limit = true;  // else it ends on what came, at once
  } cases[] = {
      {"never answers", [](Connection& c, const std::string&) { c.hold(); }, "Read response timed out"},
      {"head trickles",
       [](Connection& c, const std::string&) {
         // One byte per 60 ms, stopping once the client has closed. Bytes trickling in do not hold
         // the call past its limit.
         for (char b : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n")) {
           if (!c.pause(60ms) || c.client_closed()) return;
           c.send(std::string(1, b));
         }
         c.hold();
       },
       "Read response timed out"},
      {"declared body never completes",
       [](Connection& c, const std::string&) {
         // Declares 100 bytes but sends 9, so the body is still awaited when the limit strikes.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
         c.hold();
       },
       "Read response timed out"},
      {"huge head",
       [](Connection& c, const std::string&) {
         // 70,000 bytes with no end of head passes 65,536, so the call fails on the head limit,
         // not on time.
         c.send("HTTP/1.1 200 OK\r\n" + std::string(70'000, 'x'));
         c.hold();
       },
       "HTTP header size limit exceeded", false},
      {"huge declared body",
       [](Connection& c, const std::string&) {
         // The declared length alone is refused once the head ends.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n");
         c.hold();
       },
       "Response payload too large (99999999999 bytes exceeds 10MB limit)", false},
  };
  for (auto& c : cases) {
    FakePeer peer(std::move(c.script));
    // Ready only once the peer has the request, so the armed wait is the read's limit, not the
    // connection's.
    if (c.by_the_limit) {
      // The read's limit, once the peer has the request (the connection's own limit is over by then).
      EXPECT_EQ(error_of(at_its_limit("127.0.0.1", peer.port(), [&] { return peer.requests().size() == 1; })), c.error)
          << c.name;
      continue;
    }
    // Not timed on time_: these must fail on their own, well inside 10 s of real time.
    auto [error, took] = failure(peer.port());
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_LT(took, 10s) << c.name;
  }
}

// Bytes waiting unread in this process's socket connected to `port` (-1: none is).
int unread_from(std::uint16_t port) {
  // Scans this process's open descriptors and keeps the FIONREAD count of the last IPv4 socket
  // whose remote port is `port`.
  int unread = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = std::atoi(e->d_name);
    // Skips "." and "..", descriptors that are not connected sockets, and sockets to other ports.
    if (e->d_name[0] == '.' || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
      continue;
    if (::ioctl(fd, FIONREAD, &unread) != 0) unread = -1;
  }
  if (dir) ::closedir(dir);
  return unread;
}

TEST_F(PeerClientExchange, BodyWithoutLengthStillArrivingAtTheLimitIsWhatCame) {
  std::atomic<bool> head_sent{false};
  // Sends a head with no length and "[" as the body's first byte. It then keeps the body open with
  // a space every 20 ms until the client closes.
  FakePeer peer([&](FakePeer::Connection& c, const std::string&) {
    c.send("HTTP/1.1 200 OK\r\n\r\n[");
    head_sent = true;
    while (c.pause(20ms) && !c.client_closed()) c.send(" ");
  });
  // The limit comes once the client has read the head (nothing left unread after it was sent).
  auto r = at_its_limit("127.0.0.1", peer.port(), [&] { return head_sent && unread_from(peer.port()) == 0; });
  // Ready once the head was sent and the client's socket holds nothing unread. Striking at the
  // limit, the read returns success with the body received so far.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with("[")) << r->body;
}

TEST_F(PeerClientExchange, GarbageIsStatus500AndAnEarlyCloseIsNoError) {
  // A reply that is no HTTP at all reads as status 500 with an empty body, not as an error.
  FakePeer garbage(lantest::answer("\x16\x03\x01 not http at all"));
  auto r = request("127.0.0.1", garbage.port());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (PeerReply{500, ""}));
  // A peer that closes without a byte also gives 500 and an empty body.
  FakePeer silent(lantest::answer(""));
  EXPECT_EQ(request("127.0.0.1", silent.port()).value(), (PeerReply{500, ""}));
}

}  // namespace
