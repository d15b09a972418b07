// Pairing with a peer and fetching its shares and trees: against a real locker server of a second state on
// loopback, and against fake peers for the replies a real server never gives.
#include "lan_storage/peers/peer_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "../fake_peer.hpp"
#include "../locker_support.hpp"
#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/host/mounts.hpp"
#include "lan_storage/peers/peer_client.hpp"
#include "lan_storage/server/http_reply.hpp"
#include "lan_storage/server/server.hpp"
#include "lan_storage/text.hpp"
#include "runtime/runtime.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace app_lib::lan_storage;
using namespace std::chrono_literals;
using lantest::FakePeer;
using lantest::json_reply;
using testing::StartsWith;

constexpr std::int64_t kMs = 1'700'000'000'000;

// Builds the options both states use: the manual clock, a notifier schedule driven by the shared
// ticks, port 0 so the server takes any free port, and 2 s connect and read limits so a peer that
// never answers cannot hold a test for long.
LanLockerOptions options_at(std::shared_ptr<testsupport::ManualTimeSource> clock, lantest::ManualTicks& ticks) {
  return LanLockerOptions{.clock = std::move(clock),
                          .notifier_schedule = ticks.factory(),
                          .server = {.default_port = 0},
                          .peer_client = {.connect_limit = 2s, .read_limit = 2s, .resolver = {}}};
}

// Each helper runs one peer command to completion on rt_ and returns its std::expected result, so
// the tests read as plain calls; me_ is the local state that pairs and fetches.
class PeerCommands : public testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::block_on(rt_, std::move(task));
  }
  std::expected<PairRequestResponse, std::string> request_pair(std::string host, std::uint16_t port) {
    return run(lan_request_pair(me_, std::move(host), port));
  }
  std::expected<PairVerifyResponse, std::string> verify(std::string host, std::uint16_t port, std::string target,
                                                        std::string pin) {
    return run(lan_verify_pair(me_, std::move(host), port, std::move(target), std::move(pin)));
  }
  std::expected<std::vector<PublicShareInfo>, std::string> mounts(std::string host, std::uint16_t port,
                                                                  std::optional<std::string> target) {
    return run(lan_fetch_peer_mounts(me_, std::move(host), port, std::move(target)));
  }
  std::expected<TreeResponse, std::string> tree(std::string host, std::uint16_t port, std::string target,
                                                std::string mount_id) {
    return run(lan_fetch_peer_tree(me_, std::move(host), port, std::move(target), std::move(mount_id)));
  }
  // Returns a copy of the token table taken under a read lock, so later commands cannot change
  // what a test holds.
  PeerTokens tokens() { return **me_.peerTokens->read(); }

  // Declared before me_ on purpose: members are built in declaration order, and me_'s initializer
  // calls ticks_.factory().
  lantest::ManualTicks ticks_;
  LanLockerState me_{options_at(std::make_shared<testsupport::ManualTimeSource>(lantest::at_millis(kMs)), ticks_)};
  // Declared last, so it is destroyed first, before me_ and ticks_.
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}};
};

// Bodies are compact JSON with keys sorted, and the quote and backslash in the device name are
// escaped.
TEST(PeerRequestBodies, CompactWithKeysInByteOrder) {
  EXPECT_EQ(pair_request_body("Ann \"A\"\\PC", "vorna-1"), R"({"deviceName":"Ann \"A\"\\PC","peerId":"vorna-1"})");
  EXPECT_EQ(verify_request_body("vorna-1", "012345"), R"({"peerId":"vorna-1","pin":"012345"})");
  EXPECT_EQ(tree_request_path("mount_1700000000123"), "/api/tree?mount_id=mount_1700000000123");
  // Space becomes %20, plus becomes %2B and a literal percent becomes %25, so "%41" reaches the
  // server as text rather than being decoded to "A".
  EXPECT_EQ(tree_request_path("a b+c%41"), "/api/tree?mount_id=a%20b%2Bc%2541");
  EXPECT_EQ(percent_decode("a%20b%2Bc%2541"), "a b+c%41");  // what the server makes of it
  // The two UTF-8 bytes of é and the slash are percent-encoded with uppercase hex, while ~ - . _
  // stay as they are.
  EXPECT_EQ(tree_request_path("\xc3\xa9/~-._"), "/api/tree?mount_id=%C3%A9%2F~-._");
}

// A second LanLockerState hosts a real share on loopback, and me_ pairs with it, lists its shares
// and reads its tree; then the same host refuses an oversized tree and unpaired fetches.
TEST_F(PeerCommands, PairFetchMountsAndTreeFromARealServer) {
  testsupport::TempDir tmp;
  lantest::write_file(tmp / "Share" / "Sub" / "a.txt", "abc");
  // The host's clock starts one millisecond after me_'s, so the two states do not share a time.
  LanLockerOptions host_options =
      options_at(std::make_shared<testsupport::ManualTimeSource>(lantest::at_millis(kMs + 1)), ticks_);
  // The first tree has exactly two entries and fits; adding b.txt later makes three, which pushes
  // it over the limit.
  host_options.server.max_tree_entries = 2;  // Sub and Sub/a.txt
  LanLockerState host(std::move(host_options));
  auto mounted = run(lan_mount_folder(host, (tmp / "Share").string(), std::nullopt));  // starts the server
  ASSERT_TRUE(mounted) << mounted.error();
  // The port must be read back from the host, since the options ask for port 0.
  const std::uint16_t port = lan_get_server_info(host).value().port;

  auto asked = request_pair("127.0.0.1", port);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->status, "pending");
  std::string pin;
  {
    auto pending = host.pendingPairs->read();
    ASSERT_EQ((*pending)->count(me_.peerId), 1u);
    EXPECT_EQ((*pending)->at(me_.peerId).request.deviceName, me_.deviceName);
    pin = (*pending)->at(me_.peerId).request.pin;
  }

  // Picks a six-digit PIN that differs from the real one, whatever the real one is.
  auto wrong = verify("127.0.0.1", port, host.peerId, pin == "999999" ? "999998" : "999999");
  ASSERT_FALSE(wrong) << "a wrong PIN was accepted";
  EXPECT_TRUE(wrong.error().starts_with("Verification failed with HTTP 401: {\"error\":")) << wrong.error();
  // A refused verification stores no token.
  EXPECT_TRUE(tokens().empty());

  // Whitespace around the PIN is trimmed before sending, so this padded PIN still matches.
  auto paired = verify("127.0.0.1", port, host.peerId, "  " + pin + "\n");
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->status, "approved");
  EXPECT_EQ(paired->expiresIn, 86400u);
  ASSERT_EQ(tokens().count(host.peerId), 1u);
  EXPECT_EQ(tokens().at(host.peerId).token, paired->token);
  // The token records the address it was obtained from; later fetches compare against this
  // address.
  EXPECT_EQ(tokens().at(host.peerId).host, "127.0.0.1");
  // The host now knows the same token as an authorized peer.
  EXPECT_EQ((*host.authorizedPeers->read())->count(paired->token), 1u);

  auto shares = mounts("127.0.0.1", port, host.peerId);
  ASSERT_TRUE(shares) << shares.error();
  ASSERT_EQ(shares->size(), 1u);
  // The peer sees the public view of the share, which must equal public_share_info of the mount
  // result.
  EXPECT_EQ(shares->front(), public_share_info(*mounted));
  auto got = tree("127.0.0.1", port, host.peerId, mounted->id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->mountId, mounted->id);
  // Child paths are relative to the share root: Sub, then Sub/a.txt.
  EXPECT_EQ(got->root.children.value().at(0).path, "Sub");
  EXPECT_EQ(got->root.children.value().at(0).children.value().at(0).path, "Sub/a.txt");
  // A share grown past what a copy reads is refused by its host, and the copy says why.
  lantest::write_file(tmp / "Share" / "b.txt", "b");
  auto too_large = tree("127.0.0.1", port, host.peerId, mounted->id);
  ASSERT_FALSE(too_large);
  // The host's 500 body is passed through after a fixed prefix.
  EXPECT_EQ(too_large.error(),
            "Failed to load folder tree (HTTP 500): " + error_body(tree_too_large_error(2, kMaxTreeReplyBytes)));

  // Without a token, or at another address than the one the token came from, nothing is sent.
  auto anonymous = mounts("127.0.0.1", port, std::nullopt);
  ASSERT_FALSE(anonymous) << "shares given without a token";
  EXPECT_TRUE(anonymous.error().starts_with("Failed to fetch peer mounts (HTTP 401): {\"error\":"))
      << anonymous.error();
  for (const auto& [ip, peer] : {std::pair<std::string, std::string>{"127.0.0.1", "vorna-unknown"},
                                 std::pair<std::string, std::string>{"127.0.0.2", host.peerId}}) {
    auto refused = tree(ip, port, peer, mounted->id);
    ASSERT_FALSE(refused) << "a tree given to " << ip << " as " << peer;
    EXPECT_EQ(refused.error(), "UNAUTHORIZED: Device not paired with host");
  }
  // Stops the host's server before host is destroyed.
  lan_stop_server(host);
}

// A fake peer records each raw request, which is compared byte for byte with peer_request_text
// built from the same address, port, body and token.
TEST_F(PeerCommands, WhatGoesOnTheWire) {
  FakePeer peer([](FakePeer::Connection& c, const std::string& request) {
    if (request.starts_with("POST /api/pair/request "))
      c.send(json_reply(200, R"({"status":"pending","message":"m"})"));
    else if (request.starts_with("POST /api/pair/verify "))
      c.send(json_reply(200, R"({"status":"approved","token":"tok-1","expiresIn":5})"));
    else c.send(json_reply(200, "[]"));
  });
  ASSERT_TRUE(request_pair("127.0.0.1", peer.port()));
  // Tabs, a trailing space and CR LF are trimmed, so the body carries "123456" (the second
  // expected request below).
  ASSERT_TRUE(verify("127.0.0.1", peer.port(), "host-1", "\t123456 \r\n"));
  ASSERT_TRUE(mounts("127.0.0.1", peer.port(), "host-1"));
  (void)tree("127.0.0.1", peer.port(), "host-1", "a b+c%41");
  auto seen = peer.requests();
  // Exactly one request per command, with no retries.
  ASSERT_EQ(seen.size(), 4u);
  auto expected = [&](std::string method, std::string path, std::string body, std::optional<std::string> token) {
    return peer_request_text(method, path, "127.0.0.1", peer.port(), body, token);
  };
  EXPECT_EQ(seen[0],
            expected("POST", "/api/pair/request", pair_request_body(me_.deviceName, me_.peerId), std::nullopt));
  EXPECT_EQ(seen[1], expected("POST", "/api/pair/verify", verify_request_body(me_.peerId, "123456"), std::nullopt));
  // The token "tok-1" came from the fake's verify reply, stored for host-1, and is now sent as the
  // bearer token.
  EXPECT_EQ(seen[2], expected("GET", "/api/mounts", "", "tok-1"));
  EXPECT_EQ(seen[3], expected("GET", "/api/tree?mount_id=a%20b%2Bc%2541", "", "tok-1"));
}

// Every command gets the same reply from a fake peer, and each must report it with its own prefix;
// StartsWith lets the texts carry more after the prefix.
TEST_F(PeerCommands, RepliesAndTheirTexts) {
  struct Case {
    std::string name;
    std::string reply;
    // Each field holds the error text the named command must start with.
    std::string request_pair, verify, mounts, tree;  // outcome: "ok" or the error text
  } cases[] = {
      {"401", json_reply(401, R"({"error":"Invalid PIN"})", "Unauthorized"),
       R"(Pair request failed with HTTP 401: {"error":"Invalid PIN"})",
       R"(Verification failed with HTTP 401: {"error":"Invalid PIN"})",
       R"(Failed to fetch peer mounts (HTTP 401): {"error":"Invalid PIN"})",
       "UNAUTHORIZED: Device not paired with host"},
      {"404", json_reply(404, "nope", "Not Found"), "Pair request failed with HTTP 404: nope",
       "Verification failed with HTTP 404: nope", "Failed to fetch peer mounts (HTTP 404): nope",
       "Failed to load folder tree (HTTP 404): nope"},
      {"unreadable status line", "garbage\r\n\r\nbody", "Pair request failed with HTTP 500: body",
       "Verification failed with HTTP 500: body", "Failed to fetch peer mounts (HTTP 500): body",
       "Failed to load folder tree (HTTP 500): body"},
      {"200 with trailing text", json_reply(200, "[] x"), "Failed to parse response: invalid length 0",
       "Failed to parse verify response: invalid length 0",
       "Failed to parse peer mounts: trailing characters at line 1 column 3",
       "Failed to parse peer tree: invalid type: sequence, expected struct TreeResponse"},
  };
  for (const auto& c : cases) {
    FakePeer peer(lantest::answer(c.reply));
    auto outcome = [](const auto& r) { return r ? std::string("ok") : r.error(); };
    EXPECT_THAT(outcome(request_pair("127.0.0.1", peer.port())), StartsWith(c.request_pair)) << c.name;
    EXPECT_THAT(outcome(verify("127.0.0.1", peer.port(), "t", "1")), StartsWith(c.verify)) << c.name;
    EXPECT_THAT(outcome(mounts("127.0.0.1", peer.port(), std::nullopt)), StartsWith(c.mounts)) << c.name;
    EXPECT_THAT(outcome(tree("127.0.0.1", peer.port(), "t", "m")), StartsWith(c.tree)) << c.name;
  }
  // None of the verify calls succeeded, so the token table is still empty.
  EXPECT_TRUE(tokens().empty());  // no failure stores anything

  // The peer client's own failures pass unchanged.
  const std::string privileged = "Access denied: Connection to privileged port 1023 is blocked for security";
  // Port 1023 is refused by the peer client itself before any connection, and each command returns
  // that text without a prefix.
  EXPECT_EQ(request_pair("127.0.0.1", 1023).error(), privileged);
  EXPECT_EQ(verify("127.0.0.1", 1023, "t", "1").error(), privileged);
  EXPECT_EQ(mounts("127.0.0.1", 1023, "t").error(), privileged);
  EXPECT_EQ(tree("127.0.0.1", 1023, "t", "m").error(), privileged);
}

TEST_F(PeerCommands, VerificationKeepsEveryReadableTokenAndNoOther) {
  std::string next_reply;
  // The handler reads next_reply through a reference, so each call to verify_with sets the reply
  // for that verify.
  FakePeer peer([&next_reply](FakePeer::Connection& c, const std::string&) { c.send(json_reply(200, next_reply)); });
  auto verify_with = [&](std::string reply, std::string target) {
    next_reply = std::move(reply);
    return verify("127.0.0.1", peer.port(), std::move(target), "1");
  };
  // A "denied" status, an expiresIn of 0 and an unknown field are all accepted; only the token's
  // presence and type matter.
  auto denied = verify_with(R"({"status":"denied","token":"t1","expiresIn":0,"extra":{}})", "host-1");
  ASSERT_TRUE(denied) << denied.error();  // the status is not judged
  EXPECT_EQ(denied->status, "denied");
  EXPECT_EQ(tokens().at("host-1").token, "t1");

  // A missing token, a numeric token and a negative expiresIn each fail to parse.
  for (std::string bad : {R"({"status":"approved","expiresIn":1})", R"({"status":"approved","token":5,"expiresIn":1})",
                          R"({"status":"approved","token":"t9","expiresIn":-1})"}) {
    auto r = verify_with(bad, "host-1");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Failed to parse verify response: ")) << r.error();
  }
  // Failed parses leave the earlier token in place.
  EXPECT_EQ(tokens().at("host-1").token, "t1");

  ASSERT_TRUE(verify_with(R"({"status":"approved","token":"t2","expiresIn":1})", "host-1"));
  // The target is the table key exactly as passed, so " host-1" becomes a second entry, while
  // host-1's token is replaced by t2.
  ASSERT_TRUE(verify_with(R"({"status":"approved","token":"t3","expiresIn":1})", " host-1"));  // kept as passed
  EXPECT_EQ(tokens().size(), 2u);
  EXPECT_EQ(tokens().at("host-1").token, "t2");
  EXPECT_EQ(tokens().at(" host-1").token, "t3");

  // With the token lock poisoned, verification fails with the lock's text instead of storing the
  // token.
  lantest::poison(*me_.peerTokens);
  EXPECT_EQ(verify_with(R"({"status":"approved","token":"t4","expiresIn":1})", "host-1").error(),
            "poisoned lock: another task failed inside");
}

TEST_F(PeerCommands, TokensGoOnlyToTheAddressTheyCameFrom) {
  std::unique_ptr<FakePeer> elsewhere;
  try {
    elsewhere = std::make_unique<FakePeer>(lantest::answer(json_reply(200, "[]")), "127.0.0.2");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  FakePeer home(lantest::answer(json_reply(200, "[]")));
  (*me_.peerTokens->write())->emplace("host-1", PeerToken{"tok-1", "127.0.0.1"});
  ASSERT_TRUE(mounts("127.0.0.1", home.port(), "host-1"));
  ASSERT_TRUE(mounts("127.0.0.2", elsewhere->port(), "host-1"));  // say, a spoofed beacon's address
  // Only the peer at the token's own address gets the bearer header.
  EXPECT_NE(home.requests().at(0).find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);
  EXPECT_EQ(elsewhere->requests().at(0).find("Authorization"), std::string::npos);

  // A poisoned table sends without a token, and says nothing of it.
  lantest::poison(*me_.peerTokens);
  // Both commands still send their requests, just without an Authorization header; the tree result
  // is ignored.
  ASSERT_TRUE(mounts("127.0.0.1", home.port(), "host-1"));
  (void)tree("127.0.0.1", home.port(), "host-1", "m");
  EXPECT_EQ(home.requests().at(1).find("Authorization"), std::string::npos);
  EXPECT_EQ(home.requests().at(2).find("Authorization"), std::string::npos);
}

// A peer that accepts every connection and answers none: the test sees how many fetches talk to it at once.
class SilentPeer {
 public:
  // Listens on a free loopback port, read back with getsockname; the backlog of 64 is far above
  // the six fetches.
  SilentPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(listen_, 64) != 0)
      throw std::runtime_error("bind");
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Polls every 50 ms so the thread sees stop_ soon after the destructor sets it; each wakeup
    // with a pending connection counts one accept under mu_, and a successful accept keeps the
    // socket open without reading from it.
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 50) < 0 || stop_) return;
        if (p.revents == 0) continue;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mu_);
        if (fd >= 0) open_.push_back(fd);
        ++accepted_;
      }
    });
  }
  // Joins the thread before closing sockets, so nothing is accepted after hang_up runs.
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
    hang_up();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Closes every connection it holds: those fetches end (a reply without a status line).
  void hang_up() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::close(fd);
    open_.clear();
  }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards open_ and accepted_, which the accept thread and the test thread both touch; stop_ is
  // atomic for the same reason.
  std::mutex mu_;
  std::vector<int> open_;
  int accepted_ = 0;
  std::thread thread_;
};

// Six fetches are started against a peer that never replies: four connect, two wait for a slot,
// and hanging up the first four lets the other two through.
TEST_F(PeerCommands, AtMostFourFetchesTalkToPeersAtOnce) {
  EXPECT_EQ(PeerClientOptions{}.max_parallel_fetches, 4u);
  SilentPeer peer;
  std::atomic<int> ended{0};
  for (int i = 0; i < 6; ++i) {
    // Takes the state and counter by reference; odd i fetches mounts and even i fetches a tree, so
    // both commands share one limit.
    auto fetch = [](LanLockerState& me, std::uint16_t port, int i, std::atomic<int>& done) -> asio::awaitable<void> {
      if (i % 2) (void)co_await lan_fetch_peer_mounts(me, "127.0.0.1", port, std::nullopt);
      else (void)co_await lan_fetch_peer_tree(me, "127.0.0.1", port, "p", "m");
      // Counts each fetch that returned, whatever its result.
      ++done;
    };
    ASSERT_TRUE(rt_.spawn(fetch(me_, peer.port(), i, ended)));
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.accepted() == 4; }));
  // Gives the two waiting fetches time to connect, so a broken limit would show up as more than
  // four accepts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer.accepted(), 4);  // the other two wait for a turn, without a connection
  EXPECT_EQ(me_.peer_fetches()->busy(), 4u);
  // Ending the four connections frees their slots; the two waiting fetches then connect, bringing
  // the accepted count to 6.
  peer.hang_up();
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.accepted() == 6; }));
  // Ends the last two connections, so all six fetches return and every slot is free.
  peer.hang_up();
  EXPECT_TRUE(testsupport::wait_until([&] { return ended.load() == 6; }));
  EXPECT_EQ(me_.peer_fetches()->busy(), 0u);
}

}  // namespace
