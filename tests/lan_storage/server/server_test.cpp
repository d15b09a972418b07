// The locker server on loopback, driven with raw sockets (and curl): its lifecycle, the reading phase, the
// gate and the routes, every reply byte for byte. Every server here binds a port the system chooses.
#include "lan_storage/server/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "../server_fixture.hpp"
#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/host/mounts.hpp"
#include "platform/process_runner.hpp"
#include "support/other_user.hpp"

namespace {

using namespace app_lib::lan_storage;
using namespace std::chrono_literals;
using lantest::Event;
using testsupport::RawClient;

using lantest::json_reply;
using lantest::kNow;
using lantest::ServerOnAManualClock;
using lantest::ServerTest;

// candidate_ports lists the start port and up to ten above it, stopping at 65535 instead of
// wrapping: 42880 gives 42880 to 42890, eleven ports, while 65530 gives only six.
TEST(ServerPorts, CandidatesNeverWrapPast65535) {
  // The list ends at 65535 because the next value would overflow std::uint16_t; a wrap to 0 would
  // add the system-chosen port as a candidate.
  EXPECT_EQ(candidate_ports(65530), (std::vector<std::uint16_t>{65530, 65531, 65532, 65533, 65534, 65535}));
  EXPECT_EQ(candidate_ports(65535), (std::vector<std::uint16_t>{65535}));
  EXPECT_EQ(candidate_ports(42880).size(), 11u);
  EXPECT_EQ(candidate_ports(42880).back(), 42890);
  // A start of 0 stays first in the list, so the system picks the port; only the front is checked
  // here.
  EXPECT_EQ(candidate_ports(0).front(), 0);
}

// The start helper binds a system-chosen port and records it in port_; a zero here would mean the
// real bound port was never read back.
TEST_F(ServerTest, StartReportsTheRealPortAndHealthAnswersByteForByte) {
  start();
  ASSERT_NE(port_, 0);
  const ServerInfo started = info();
  EXPECT_TRUE(started.isRunning);
  EXPECT_EQ(started.boundAddress, "0.0.0.0");
  EXPECT_EQ(started.peerId, state_->peerId);

  // The expected body is built in the server's field order, with mountsCount 0 because nothing is
  // mounted yet and authMode "pin" as the state starts out.
  const std::string body = R"({"isRunning":true,"port":)" + std::to_string(port_) +
                           R"(,"boundAddress":"0.0.0.0","peerId":")" + state_->peerId + R"(","deviceName":")" +
                           state_->deviceName + R"(","mountsCount":0,"authMode":"pin"})";
  // json_reply wraps the body in the full status line, headers and CORS origin, so any difference
  // in a header, a length or a byte fails the comparison.
  EXPECT_EQ(get("/health"), json_reply("HTTP/1.1 200 OK", origin(), body));

  // A start while it runs answers with the running server; the port asked for is ignored.
  auto again = runtime::block_on(rt_, run_lan_server(*state_, std::uint16_t{1}));
  // Port 1 is asked for on purpose; getting back the exact running record shows the request was
  // answered from the shared state, not by a second bind.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, started);
}

// A fresh state replaces the one the helper prepared, so neither start has run yet and both
// futures race on the same empty state.
TEST_F(ServerTest, ConcurrentStartsGiveOneServer) {
  state_ = std::make_unique<LanLockerState>(LanLockerOptions{.notifier_schedule = ticks_.factory()});
  auto a = runtime::spawn_future(rt_, run_lan_server(*state_, std::uint16_t{0}));
  auto b = runtime::spawn_future(rt_, run_lan_server(*state_, std::uint16_t{0}));
  const auto ra = a.get();
  const auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->port, rb->port);
  // schedules_made counts the notifier schedules taken from the manual ticks factory; one means
  // the losing start reused the winner's server instead of making its own notifier.
  ASSERT_TRUE(testsupport::wait_until([&] { return ticks_.schedules_made() == 1; }));  // one notifier
}

TEST_F(ServerTest, StopFreesThePortAndLeavesOpenConnectionsAlone) {
  // The 60 s read limit keeps the half-sent request from being closed by the reading deadline
  // while the stop is under test.
  start(LanServerSettings{.read_time_limit = 60s});
  RawClient early(port_);
  // Only the request line is sent, so the head stays unfinished and the connection sits in the
  // reading phase across the stop.
  ASSERT_TRUE(early.send("GET /health HTTP/1.1\r\n"));
  // The accept runs on the server's own threads, so the count is polled instead of being read
  // once.
  ASSERT_TRUE(testsupport::wait_until([&] { return open_connections() == 1; }));

  lan_stop_server(*state_);
  EXPECT_FALSE(info().isRunning);  // at once
  // Stopping also empties the watcher's stop slot, seen here as an optional with no value behind
  // its lock.
  EXPECT_FALSE(state_->watcherStop->lock().value()->has_value());
  // The listener closes only when the loop acts on its stop signal, after lan_stop_server has
  // returned, so the free port is polled for.
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::port_is_free(port_); }));

  ASSERT_TRUE(early.send("Host: localhost\r\n\r\n"));  // the connection accepted before the stop goes on
  const std::string reply = early.read_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // Health reports the state when the reply is built, so the connection accepted while running
  // still sees the server as stopped.
  EXPECT_NE(reply.find(R"("isRunning":false)"), std::string::npos) << reply;

  lan_stop_server(*state_);  // stopped already: nothing changes
  EXPECT_FALSE(info().isRunning);
  // A later start serves the same tables again.
  auto restarted = runtime::block_on(rt_, run_lan_server(*state_, std::uint16_t{0}));
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->isRunning);
}

TEST_F(ServerTest, AnOldLoopEndingAfterANewerStartLeavesTheNewServerRunning) {
  start();
  const std::uint16_t old_port = port_;
  // The old loop's stop sender is held back, as if it took its signal late, and the server is marked stopped.
  std::optional<runtime::StopSender> late;
  // Swapping the stop sender out empties the shared slot, so together with isRunning set false the
  // newer start sees no running loop and stores its own sender.
  late.swap(*state_->serverShutdown->lock().value());
  ASSERT_TRUE(late);
  (*state_->serverInfo->write())->isRunning = false;
  auto newer = runtime::block_on(rt_, run_lan_server(*state_, std::uint16_t{0}));
  ASSERT_TRUE(newer);
  ASSERT_NE(newer->port, old_port);

  // Firing the held sender ends only the old loop; the checks after it show that loop's exit
  // leaves the newer record's isRunning and port alone.
  late->send();
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::port_is_free(old_port); }));  // old loop ended
  EXPECT_TRUE(info().isRunning);
  EXPECT_EQ(info().port, newer->port);
}

TEST_F(ServerTest, APoisonedStopSlotGivesALoopThatEndsAtOnce) {
  state_ = std::make_unique<LanLockerState>(LanLockerOptions{.notifier_schedule = ticks_.factory()});
  // With the stop slot's lock poisoned, the start still succeeds and reports running, and then the
  // loop ends by itself: the record turns to stopped and the port frees.
  lantest::poison(*state_->serverShutdown);
  auto started = runtime::block_on(rt_, run_lan_server(*state_, std::uint16_t{0}));
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->isRunning);
  ASSERT_TRUE(testsupport::wait_until([&] { return !(*state_->serverInfo->read())->isRunning; }));
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::port_is_free(started->port); }));
}

// Server info reads the mount count and auth mode from the live tables at each call instead of
// from the stored record.
TEST_F(ServerTest, ServerInfoCountsMountsAndTheAuthModeAtEachCall) {
  start();
  (*state_->mounts->write())->emplace("mount_1", MountedFolder{.id = "mount_1"});
  EXPECT_EQ(info().mountsCount, 1u);
  // The stored record keeps the count it had at start, 0, even after a mount was added.
  EXPECT_EQ((*state_->serverInfo->read())->mountsCount, 0u);  // the stored record is not written

  // Subscribing before the calls lets the stream catch every auth-mode event raised below.
  auto stream = state_->sseTx.subscribe();
  // The mode text is matched exactly, so "PIN" and "Open" fail the format check before any
  // security check.
  EXPECT_EQ(lan_set_auth_mode(*state_, "PIN").error(), "Auth mode must be 'pin' or 'open'");
  EXPECT_EQ(lan_set_auth_mode(*state_, "Open").error(), "Auth mode must be 'pin' or 'open'");
  // The correctly spelled "open" is refused with a security error, so through this call only "pin"
  // is accepted.
  EXPECT_EQ(lan_set_auth_mode(*state_, "open").error(),
            "Security Error: Open mode is disabled for external LAN interfaces. PIN pairing is required.");
  ASSERT_TRUE(lan_set_auth_mode(*state_, "pin"));
  // Two successful calls give two events both in the log and on the stream, though the second
  // changes nothing.
  ASSERT_TRUE(lan_set_auth_mode(*state_, "pin"));  // raised each time, also when already set
  EXPECT_EQ(log_.events(), (std::vector<Event>{{"lan-auth-mode-changed", "{}"}, {"lan-auth-mode-changed", "{}"}}));
  EXPECT_EQ(lantest::drain(stream).size(), 2u);

  // With mounts and auth mode poisoned, info falls back to the stored record's values: count 0 and
  // mode "pin".
  lantest::poison(*state_->mounts);
  lantest::poison(*state_->authMode);
  EXPECT_EQ(info().mountsCount, 0u);  // the stored values stand in
  EXPECT_EQ(info().authMode, "pin");
  // Only a poisoned record itself turns the info call into an error, carrying the shared
  // poisoned-lock message.
  lantest::poison(*state_->serverInfo);
  EXPECT_EQ(lan_get_server_info(*state_).error(), util::kPoisonedLockMessage);
}

TEST_F(ServerTest, MountingStartsAStoppedServer) {
  // default_port 0 makes the server started by mounting take a system-chosen port instead of
  // 42880, which the default-port tests lock.
  state_ = std::make_unique<LanLockerState>(LanLockerOptions{
      .clock = clock_, .notifier_schedule = ticks_.factory(), .server = LanServerSettings{.default_port = 0}});
  lantest::write_file(tmp_ / "Share" / "a.txt", "abc");
  // The server is stopped here; mounting a folder is what starts it.
  auto mounted = runtime::block_on(rt_, lan_mount_folder(*state_, (tmp_ / "Share").string(), std::nullopt));
  ASSERT_TRUE(mounted) << mounted.error();
  ASSERT_TRUE(info().isRunning);
  // port_ is set by hand because this server was not started through the helper, and get sends to
  // port_.
  port_ = info().port;
  EXPECT_NE(get("/health").find(R"("mountsCount":1)"), std::string::npos);
}

// These gate replies carry no Access-Control-Allow-Origin and close the connection; each
// Content-Length is the body's byte count, 31 for the missing-host body and 44 for the untrusted
// one.
TEST_F(ServerTest, TheGatesFixedRepliesByteForByte) {
  start();
  const std::string missing =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
      R"({"error":"Missing Host header"})";
  const std::string untrusted =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 44\r\nConnection: close\r\n\r\n"
      R"({"error":"Invalid or untrusted Host header"})";
  const std::string foreign =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 51\r\nConnection: close\r\n\r\n"
      R"({"error":"Cross-origin request from web forbidden"})";
  const struct {
    std::string head;  // after the request line
    std::string reply;
  } cases[] = {
      {"", missing},
      {"Host:  \t\r\n", missing},
      {"Host: evil.example\r\n", untrusted},
      {"Host: localhost:\r\n", untrusted},
      {"Host: localhost:80a\r\n", untrusted},
      {"Host: ::1\r\n", untrusted},
      {"Host: localhost\r\nOrigin: null\r\n", foreign},
      {"Host: localhost\r\nOrigin: http://localhost/\r\n", foreign},
      {"Host: localhost\r\nOrigin: \r\n", foreign},
      {"Host: localhost\r\nOrigin: vorna-app://x\rSet-Cookie: a\r\n", foreign},
      {"Host: localhost\r\nOrigin: https://evil.example\r\n", foreign},
  };
  // Only the head after the fixed request line changes per case; the head is streamed on failure
  // to name the case.
  for (const auto& c : cases) EXPECT_EQ(send("GET /health HTTP/1.1\r\n" + c.head + "\r\n"), c.reply) << c.head;
}

TEST_F(ServerTest, TheReplyOriginIsTheAllowedOriginElseTheHost) {
  start();
  const std::string health_start = "HTTP/1.1 200 OK\r\n";
  // origin_of takes the value after the header name, 29 being the length of
  // "Access-Control-Allow-Origin: ", up to the line end, or "(none)" when the header is absent.
  auto origin_of = [](const std::string& reply) {
    const auto at = reply.find("Access-Control-Allow-Origin: ");
    if (at == std::string::npos) return std::string("(none)");
    const auto from = at + 29;
    return reply.substr(from, reply.find("\r\n", from) - from);
  };
  // The app's own webview origin is built from the default WebviewOrigin scheme and host.
  const std::string custom = std::string(WebviewOrigin{}.scheme) + "://" + WebviewOrigin{}.host;
  // Spaces around the Origin are trimmed and its letter case is echoed back as sent, while the
  // match against the allowed origin ignores case.
  EXPECT_EQ(origin_of(get("/health", "Origin:   http://LocalHost:3000  \r\n")), "http://LocalHost:3000");
  EXPECT_EQ(origin_of(get("/health", "Origin: " + custom + "\r\n")), custom);
  // Without an Origin the reply origin comes from the Host header, which origin() reproduces.
  EXPECT_EQ(origin_of(get("/health")), origin());
  EXPECT_EQ(origin_of(send("GET /health HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port_) + "\r\n\r\n")),
            "http://LOCALHOST:" + std::to_string(port_));
  // The address the caller used to reach this device, and the bound 0.0.0.0, are trusted; others are not.
  const std::string p = std::to_string(port_);
  EXPECT_TRUE(
      testsupport::http_exchange(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.3:" + p + "\r\n\r\n", "127.0.0.3")
          .starts_with(health_start));
  EXPECT_TRUE(testsupport::http_exchange(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.4\r\n\r\n", "127.0.0.3")
                  .starts_with("HTTP/1.1 403 Forbidden"));
  EXPECT_TRUE(send("GET /health HTTP/1.1\r\nHost: 0.0.0.0:" + p + "\r\n\r\n").starts_with(health_start));
}

TEST_F(ServerTest, APoisonedRecordGivesTheFallbackHealthAndNoBoundAddress) {
  start();
  lantest::poison(*state_->serverInfo);
  // A poisoned record does not stop health: the reply uses fallback values, port 0, an empty bound
  // address and "unknown" names.
  EXPECT_EQ(
      testsupport::reply_body(get("/health")),
      R"({"isRunning":true,"port":0,"boundAddress":"","peerId":"unknown","deviceName":"unknown","mountsCount":0,"authMode":"pin"})");
  // Without a bound address 0.0.0.0 is no longer a name of this device.
  EXPECT_TRUE(send("GET /health HTTP/1.1\r\nHost: 0.0.0.0\r\n\r\n").starts_with("HTTP/1.1 403 Forbidden"));
}

// A preflight is answered with 204 before any token or route check, whatever the path or query.
TEST_F(ServerTest, PreflightForAnyPathWithoutAToken) {
  start();
  const std::string reply =
      send("OPTIONS /api/mounts?x=1 HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://localhost:5173\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: http://localhost:5173\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS, HEAD\r\n"
            "Access-Control-Allow-Headers: Range, Content-Type, Authorization\r\nConnection: close\r\n\r\n");
  // A preflight without an Origin still gets 204.
  EXPECT_TRUE(send("OPTIONS /whatever HTTP/1.1\r\nHost: localhost\r\n\r\n").starts_with("HTTP/1.1 204 No Content"));
}

TEST_F(ServerTest, UnknownRoutesAndUnauthorisedProtectedRoutes) {
  start();
  const std::string not_found = json_reply("HTTP/1.1 404 Not Found", origin(), R"({"error":"Route not found"})");
  // Routes match on exact method and path: HEAD, lower-case get, a trailing slash or the wrong
  // method all fall through to 404, as does GET on the POST-only pairing route.
  for (std::string line : {"HEAD /health", "get /health", "GET /health/", "POST /health", "GET /nope",
                           "PUT /api/mounts", "GET /api/pair/request"})
    EXPECT_EQ(send(line + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"), not_found) << line;

  // The tree and file routes send a body with a space before the closing brace, so their
  // Content-Length is 67 against 66 for the other routes.
  const std::string spaced =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 67\r\n"
      "Access-Control-Allow-Origin: " +
      origin() +
      "\r\nConnection: close\r\n\r\n"
      R"({"error":"Authentication required. Please pair with this device." })";
  const std::string plain =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 66\r\n"
      "Access-Control-Allow-Origin: " +
      origin() +
      "\r\nConnection: close\r\n\r\n"
      R"({"error":"Authentication required. Please pair with this device."})";
  EXPECT_EQ(get("/api/tree?mount_id=x"), spaced);
  EXPECT_EQ(get("/api/file?mount_id=x&path=a"), spaced);
  EXPECT_EQ(get("/api/events"), plain);
  EXPECT_EQ(get("/api/mounts"), plain);
  // An unknown bearer token is answered exactly like no token.
  EXPECT_EQ(get("/api/mounts", "Authorization: Bearer vorna_tok_unknown\r\n"), plain);
}

TEST_F(ServerTest, TokensInTheHeaderOrTheQueryAndTheirExpiry) {
  start();
  // The token expires at kNow + 100 on the manual clock, giving the expiry checks at the end their
  // exact boundary.
  const std::string token = grant(kNow + 100);
  (*state_->mounts->write())
      ->emplace("mount_7", MountedFolder{.id = "mount_7",
                                         .label = "Ph\"otos",
                                         .path = "/secret/where",
                                         .mountedAt = 5,
                                         .fileCount = 2,
                                         .totalSize = 30,
                                         .lastMtime = 9,
                                         .fingerprintHash = 1});
  // The share list leaves out path, lastMtime and fingerprintHash, and escapes the quote in the
  // label.
  const std::string shares =
      json_reply("HTTP/1.1 200 OK", origin(),
                 R"([{"id":"mount_7","label":"Ph\"otos","fileCount":2,"totalSize":30,"mountedAt":5}])");
  EXPECT_EQ(get("/api/mounts", "Authorization: Bearer " + token + "\r\n"), shares);
  // The header name and the scheme match without regard to case, and spaces around the token are
  // trimmed.
  EXPECT_EQ(get("/api/mounts", "authorization: bearer   " + token + "  \r\n"), shares);
  EXPECT_EQ(get("/api/mounts?token=" + token), shares);
  // A Bearer with no token counts as no header, so the token from the query is used.
  EXPECT_EQ(get("/api/mounts?token=" + token, "Authorization: Bearer\r\n"), shares);      // falls back to the query
  EXPECT_EQ(get("/api/mounts?token=" + token, "Authorization: Bearer    \r\n"), shares);  // so does this
  EXPECT_EQ(get("/api/mounts?token=" + token, "Authorization: BEARER x\r\n"), shares);    // another scheme
  // A header that does carry a token wins over the query, so a wrong one fails even beside a good
  // query token.
  EXPECT_TRUE(get("/api/mounts?token=" + token, "Authorization: Bearer wrong\r\n").starts_with("HTTP/1.1 401"));
  // The query value is URL-decoded first, %20 and + both becoming spaces, and then trimmed to the
  // bare token.
  EXPECT_TRUE(get("/api/mounts?token=%20" + token + "+").starts_with("HTTP/1.1 200"));  // decoded, then trimmed

  // At 99 s now is kNow + 99, still below expiresAt, so the token opens.
  clock_->advance(99s);
  EXPECT_TRUE(get("/api/mounts?token=" + token).starts_with("HTTP/1.1 200"));
  // A token opens only while now is below expiresAt: at kNow + 100 the two are equal and the
  // request gets 401.
  clock_->advance(1s);  // expiresAt equals now: refused
  EXPECT_TRUE(get("/api/mounts?token=" + token).starts_with("HTTP/1.1 401"));
}

// Only the whole token opens: a stored token's strict prefixes, down to the bare prefix, are refused.
TEST_F(ServerTest, APrefixOfAStoredTokenIsNoToken) {
  start();
  // The stored token is 58 characters, "vorna_tok_" and 48 more, like a paired one.
  const std::string token = "vorna_tok_" + std::string(48, 'a');
  (*state_->authorizedPeers->write())
      ->emplace(token,
                lantest::issued(AuthorizedPeer{.token = token, .peerId = "peer", .expiresAt = kNow + 100}, *clock_));
  ASSERT_TRUE(get("/api/mounts", "Authorization: Bearer " + token + "\r\n").starts_with("HTTP/1.1 200"));
  // Both the one-character-short token and the bare prefix are tried on every protected route, in
  // the header and in the query.
  for (const std::string& sent : {token.substr(0, token.size() - 1), std::string("vorna_tok_")}) {
    for (const std::string target :
         {"/api/mounts", "/api/tree?mount_id=m", "/api/file?mount_id=m&path=a", "/api/events"}) {
      EXPECT_TRUE(get(target, "Authorization: Bearer " + sent + "\r\n").starts_with("HTTP/1.1 401 Unauthorized"))
          << target << " with " << sent;
      // The token joins the query with "?" or "&" depending on whether the target already has one.
      const std::string glue = target.find('?') == std::string::npos ? "?" : "&";
      EXPECT_TRUE(get(target + glue + "token=" + sent).starts_with("HTTP/1.1 401 Unauthorized")) << target;
    }
  }
}

TEST_F(ServerTest, OpenModeAdmitsLoopbackCallersWithoutAToken) {
  start();
  EXPECT_TRUE(get("/api/mounts").starts_with("HTTP/1.1 401"));
  **state_->authMode->write() = "open";
  EXPECT_EQ(get("/api/mounts"), json_reply("HTTP/1.1 200 OK", origin(), "[]"));
}

TEST_F(ServerTest, TreeRoute) {
  start();
  const std::string token = grant();
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  lantest::write_file(tmp_ / "Share" / "Sub" / "a.txt", "abc");
  auto mounted = runtime::block_on(rt_, lan_mount_folder(*state_, (tmp_ / "Share").string(), "Label"));
  ASSERT_TRUE(mounted) << mounted.error();
  auto command = runtime::block_on(rt_, lan_get_folder_tree(*state_, mounted->id));
  ASSERT_TRUE(command);
  // The extra x=1 parameter is ignored, and the route sends the same tree JSON as the direct call.
  EXPECT_EQ(get("/api/tree?mount_id=" + mounted->id + "&x=1", auth),
            json_reply("HTTP/1.1 200 OK", origin(), to_json_text(*command)));  // the same tree as the command

  EXPECT_EQ(get("/api/tree", auth),
            json_reply("HTTP/1.1 400 Bad Request", origin(), R"({"error":"Missing mount_id"})"));
  // An id that was never mounted gives 404.
  EXPECT_EQ(get("/api/tree?mount_id=mount_0", auth),
            json_reply("HTTP/1.1 404 Not Found", origin(), R"({"error":"Mount not found"})"));
  // Removing the folder after mounting makes the walk fail, and the route sends that error's text
  // as a 500.
  std::filesystem::remove_all(tmp_ / "Share");
  EXPECT_EQ(get("/api/tree?mount_id=" + mounted->id, auth),
            json_reply("HTTP/1.1 500 Internal Server Error", origin(), R"({"error":"No such file or directory"})"));
}

// The host sends what another copy reads and nothing larger: the bounds are the reply's own length and its
// count of entries below the root, to the byte and to the entry.
TEST(TreeBounds, AReplyAtTheBoundIsSentOnePastItIsRefused) {
  // Three runs: both bounds equal to the real reply, entries bound one short, bytes bound one
  // short.
  for (const auto& [entries_off, bytes_off] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}}) {
    testsupport::TempDir tmp;
    for (int i = 0; i < 3; ++i)
      lantest::write_file(tmp / "Share" / "Sub" / ("file-" + std::to_string(i) + ".txt"), "x");
    lantest::write_file(tmp / "Share" / "top \"quoted\".txt", "y");  // escapes make the text longer than counted
    // Each run gets its own runtime and temp folder, so nothing carries over between runs.
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 2}};
    std::string text;
    // The five entries below the root are Sub, its three files and the quoted file.
    std::uint64_t entries = 5;  // Sub, its three files, the quoted one
    {
      // A probe state with default bounds produces the exact tree text whose size sets the byte
      // bound in the real run.
      LanLockerState probe(LanLockerOptions{.server = LanServerSettings{.default_port = 0}});
      auto m = runtime::block_on(rt, lan_mount_folder(probe, (tmp / "Share").string(), "L"));
      ASSERT_TRUE(m) << m.error();
      text = to_json_text(runtime::block_on(rt, lan_get_folder_tree(probe, m->id)).value());
      lan_stop_server(probe);
    }
    // The bounds are the measured values minus the offsets: with entries_off 1, max_tree_entries
    // is 4 against five real entries.
    LanLockerState state(LanLockerOptions{
        .server = LanServerSettings{.default_port = 0,
                                    .max_tree_entries = entries - static_cast<std::uint64_t>(entries_off),
                                    .max_tree_bytes = text.size() - static_cast<std::size_t>(bytes_off)}});
    auto m = runtime::block_on(rt, lan_mount_folder(state, (tmp / "Share").string(), "L"));
    ASSERT_TRUE(m) << m.error();
    (*state.authorizedPeers->write())
        ->emplace(
            "vorna_tok_t",
            IssuedToken{AuthorizedPeer{.token = "vorna_tok_t", .peerId = "p", .expiresAt = UINT64_MAX}, UINT64_MAX});
    // The server was started by the mount, so its port is read from the info record.
    const std::uint16_t port = lan_get_server_info(state).value().port;
    const std::string reply = testsupport::http_exchange(
        port, "GET /api/tree?mount_id=" + m->id +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer vorna_tok_t\r\n\r\n");
    lan_stop_server(state);
    // Only the run with both bounds at the real size is served; one past either bound gives the
    // "too large to list" error.
    const bool at_bound = entries_off == 0 && bytes_off == 0;
    EXPECT_EQ(reply.starts_with("HTTP/1.1 200 OK\r\n"), at_bound) << entries_off << " " << bytes_off << reply;
    EXPECT_EQ(reply.find("too large to list") != std::string::npos, !at_bound) << entries_off << " " << bytes_off;
  }
}

TEST_F(ServerTest, PairingOverTheWireAndNoStreamSeesThePinOrTheToken) {
  start();
  auto stream = state_->sseTx.subscribe();
  EXPECT_EQ(
      post("/api/pair/request", R"({"peerId":"vorna-9","deviceName":"Phone"})"),
      json_reply(
          "HTTP/1.1 200 OK", origin(),
          R"({"status":"pending","message":"Pairing requested. Please enter the 6-digit PIN displayed on the host device."})"));
  // The PIN reaches the host only through the logged pairing event.
  ASSERT_EQ(log_.size(), 1u);
  const auto requested = nlohmann::json::parse(log_.events()[0].payload);
  EXPECT_EQ(log_.events()[0].name, "lan-pairing-requested");
  const std::string pin = requested["pin"];

  // Another loopback address is another machine as far as the request is concerned.
  EXPECT_TRUE(post("/api/pair/verify", R"({"peerId":"vorna-9","pin":")" + pin + R"("})", "127.0.0.2")
                  .starts_with("HTTP/1.1 401 Unauthorized"));
  const std::string approved = post("/api/pair/verify", R"({"peerId":"vorna-9","pin":")" + pin + R"("})");
  ASSERT_TRUE(approved.starts_with("HTTP/1.1 200 OK")) << approved;
  const auto body = nlohmann::json::parse(testsupport::reply_body(approved));
  const std::string token = body["token"];
  // dump writes keys in sorted order, giving this fixed text; expiresIn 86400 is one day in
  // seconds.
  EXPECT_EQ(body.dump(), R"({"expiresIn":86400,"status":"approved","token":")" + token + R"("})");
  // 58 is the ten-character prefix plus 48 lower-case hex characters, checked from index 10 on the
  // next line.
  EXPECT_EQ(token.size(), 58u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 10), std::string::npos);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_.events()[1].name, "lan-peer-paired");
  // The token is in the paired event's payload, yet the stream subscribed above receives nothing.
  EXPECT_NE(log_.events()[1].payload.find(token), std::string::npos);

  EXPECT_EQ(get("/api/mounts", "Authorization: Bearer " + token + "\r\n"),
            json_reply("HTTP/1.1 200 OK", origin(), "[]"));
  EXPECT_TRUE(lantest::drain(stream).empty());
}

TEST_F(ServerTest, ReadingLimits) {
  // A declared body of 70000 bytes is over the limit, so the connection is closed with no reply at
  // all.
  start(LanServerSettings{.read_time_limit = 60s});  // every close below comes from a limit, not the clock

  RawClient too_long(port_);
  ASSERT_TRUE(too_long.send("POST /api/pair/request HTTP/1.1\r\nHost: localhost\r\nContent-Length: 70000\r\n\r\n"));
  EXPECT_EQ(too_long.read_all(), "");
  EXPECT_TRUE(too_long.closed());

  const std::string start_of_head = "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
  // Up to 65,536 bytes may be buffered while the head's end is still missing; the 65,537th closes
  // the connection with no reply.
  RawClient exact(port_);  // exactly 65,536 bytes without the end of the head: it waits for more
  ASSERT_TRUE(exact.send(start_of_head + std::string(65536 - start_of_head.size(), 'a')));
  EXPECT_TRUE(exact.quiet_for(300ms));
  ASSERT_TRUE(exact.send("\r\n\r\n"));
  EXPECT_TRUE(exact.read_all().starts_with("HTTP/1.1 200 OK"));

  RawClient over(port_);  // one byte more fails
  ASSERT_TRUE(over.send(start_of_head + std::string(65537 - start_of_head.size(), 'a')));
  EXPECT_EQ(over.read_all(), "");
  EXPECT_TRUE(over.closed());
}

TEST_F(ServerTest, HeadsInPiecesAndBodiesShorterOrLongerThanDeclared) {
  start(LanServerSettings{.read_time_limit = 60s});
  RawClient pieces(port_);
  // The head comes in four pieces and the server stays silent until "\r\n\r\n" is complete; no
  // pause is checked after the last piece, which completes it.
  for (std::string_view piece : {"GET /hea", "lth HTTP/1.1\r\nHo", "st: localhost\r\n\r", "\n"}) {
    ASSERT_TRUE(pieces.send(piece));
    if (piece != "\n") {
      EXPECT_TRUE(pieces.quiet_for(50ms));
    }
  }
  EXPECT_TRUE(pieces.read_all().starts_with("HTTP/1.1 200 OK"));

  // The body is awaited after the head; a client that stops sending early is answered with what arrived.
  const std::string body = R"({"peerId":"p1","deviceName":"d"})";
  RawClient short_body(port_);
  // 500 bytes are declared but about 30 are sent and then writing is shut; the server routes the
  // short body it received.
  ASSERT_TRUE(short_body.send("POST /api/pair/request HTTP/1.1\r\nHost: localhost\r\nContent-Length: 500\r\n\r\n"));
  EXPECT_TRUE(short_body.quiet_for(100ms));
  ASSERT_TRUE(short_body.send(body));
  EXPECT_TRUE(short_body.quiet_for(100ms));
  short_body.shutdown_write();
  EXPECT_NE(short_body.read_all().find("Pairing requested."), std::string::npos);

  // A longer body than declared that arrives with the head reaches the route whole.
  const std::string longer = testsupport::http_exchange(
      port_, "POST /api/pair/request HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n" +
                 std::string(R"({"peerId":"p2","deviceName":"d"})"));
  EXPECT_NE(longer.find("Pairing requested."), std::string::npos) << longer;
  // Content-Length 0 with no body: the JSON reader refuses the empty text.
  EXPECT_NE(testsupport::http_exchange(port_, "POST /api/pair/request HTTP/1.1\r\nHost: localhost\r\n\r\n")
                .find("Invalid JSON body"),
            std::string::npos);
}

TEST_F(ServerTest, RequestsWithoutALineOrAnyBytesGetNoReply) {
  start();
  RawClient no_line(port_);
  // Blank lines where the request line should be give no request, so the connection closes
  // unanswered and the valid request behind them is ignored.
  ASSERT_TRUE(no_line.send("\r\n\r\nGET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(no_line.read_all(), "");
  EXPECT_TRUE(no_line.closed());

  RawClient nothing(port_);
  // A connection that sends nothing and shuts its write side is closed without any reply.
  nothing.shutdown_write();
  EXPECT_EQ(nothing.read_all(), "");
  EXPECT_TRUE(nothing.closed());
}

TEST_F(ServerOnAManualClock, TheReadingPhaseIsBoundedInTime) {
  start(LanServerSettings{.read_time_limit = 150ms});
  // Silent, or a head that never ends: the connection waits out its 150 ms and not a moment less.
  for (const std::string sent : {"", "GET /health HTTP/1.1\r\nHost: localhost\r\n"}) {
    RawClient client(port_);
    if (!sent.empty()) {
      ASSERT_TRUE(client.send(sent));
    }
    // The wait covers the accept and the armed deadline, because advancing the manual time before
    // the timer exists would move nothing.
    ASSERT_TRUE(testsupport::wait_until([&] { return open_connections() == 1 && time_->armed() == 1; }))
        << open_connections() << " open, " << time_->armed() << " waits armed";
    // At 149 ms the deadline is still pending and the connection open; the last 1 ms fires it and
    // closes the connection.
    time_->advance(149ms);
    EXPECT_EQ(time_->armed(), 1u) << "closed before its limit: '" << sent << "'";
    EXPECT_EQ(open_connections(), 1u);
    time_->advance(1ms);
    EXPECT_EQ(client.read_all(), "");
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(testsupport::wait_until([&] { return open_connections() == 0; }));
  }
}

// On loopback any user of the machine can connect. Another user holding every connection it may, each in the
// middle of its request, leaves the places of the user's own: /health is answered at once.
TEST_F(ServerTest, AnotherUserOnLoopbackCannotHoldEveryPlace) {
  std::string why;
  const auto uid = testsupport::unused_uid(&why);
  // Without a spare uid to run as another user the test is skipped.
  if (!uid) GTEST_SKIP() << why;
  // With 32 places the other user gets a share of two; its 40 connections, each stopped in the
  // middle of its head, try to hold more.
  start(LanServerSettings{.read_time_limit = 60s, .max_connections = 32});  // another user's share: 2
  testsupport::OtherUser other(*uid, testsupport::hold_tcp_connections(port_, 40, "GET /health HTTP/1.1\r\n"));
  ASSERT_TRUE(other.started());
  // The report is read once at least 38 'x' marks are in; the counts expected, 40 'o', 38 'x' and
  // two open on the server, match that share of two.
  const auto report = other.report([](const std::string& r) { return std::count(r.begin(), r.end(), 'x') >= 38; });
  EXPECT_EQ(std::count(report.begin(), report.end(), 'o'), 40) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), 'x'), 38) << report;
  EXPECT_EQ(open_connections(), 2u);
  RawClient mine(port_);
  ASSERT_TRUE(mine.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(mine.read_all(1s).starts_with("HTTP/1.1 200 OK")) << "not served within 1 s";
}

TEST_F(ServerTest, AtTheConnectionCapAcceptingPausesAndStopStillFreesThePort) {
  // A cap of two connections, both held open below by unfinished heads.
  start(LanServerSettings{.read_time_limit = 60s, .max_connections = 2});
  RawClient first(port_), second(port_);
  ASSERT_TRUE(first.send("GET /health HTTP/1.1\r\n"));
  ASSERT_TRUE(second.send("GET /health HTTP/1.1\r\n"));
  ASSERT_TRUE(testsupport::wait_until([&] { return open_connections() == 2; }));

  // The connection completes in the system's backlog but is not accepted while the cap is full, so
  // no reply comes within 300 ms.
  RawClient waiting(port_);  // taken by the system's backlog, not accepted yet
  ASSERT_TRUE(waiting.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(waiting.quiet_for(300ms));
  EXPECT_EQ(open_connections(), 2u);

  ASSERT_TRUE(first.send("Host: localhost\r\n\r\n"));
  EXPECT_TRUE(first.read_all().starts_with("HTTP/1.1 200 OK"));
  // Once the first connection ends, the waiting one is accepted and served.
  EXPECT_TRUE(waiting.read_all().starts_with("HTTP/1.1 200 OK"));  // accepted once the first one ended

  RawClient third(port_);
  ASSERT_TRUE(third.send("GET /health HTTP/1.1\r\n"));
  ASSERT_TRUE(testsupport::wait_until([&] { return open_connections() == 2; }));
  // The stop still reaches a loop that has paused accepting at the cap, and the port is freed.
  lan_stop_server(*state_);  // the paused loop still takes its stop signal
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::port_is_free(port_); }));
}

// curl as a real client: health, preflights, a pairing with posted JSON, then the share list and a tree.
TEST_F(ServerTest, DrivenByCurl) {
  platform::PosixProcessRunner runner;
  auto curl = [&](std::vector<std::string> args) -> std::string {
    // -i puts the status line and headers into the output, -sS keeps it quiet except for errors,
    // and --noproxy "*" keeps proxy settings out of the way.
    std::vector<std::string> all{"-sS", "-i", "--noproxy", "*", "--max-time", "15"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = runner.run(platform::ProcessSpec{.program = "curl",
                                              .args = all,
                                              .out = platform::OutputMode::Capture,
                                              .err = platform::OutputMode::Capture,
                                              .timeout = 30s});
    // A runner failure returns readable text, which then fails the comparisons that use it.
    if (!r) return "curl did not start: " + r.error();
    EXPECT_TRUE(r->succeeded()) << r->err;
    return r->out;
  };
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed (scripts/install-deps)";
  start();
  const std::string base = "http://" + host();

  const std::string health = curl({base + "/health"});
  // Raw bytes and curl's output are compared whole, headers included.
  EXPECT_EQ(health, get("/health"));  // curl sees exactly the bytes a raw client does

  const std::string allowed = curl({"-X", "OPTIONS", "-H", "Origin: http://localhost:3000", base + "/api/mounts"});
  EXPECT_TRUE(allowed.starts_with("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: http://localhost:3000\r\n"))
      << allowed;
  // An untrusted origin is refused on the preflight itself, before any route.
  const std::string refused = curl({"-X", "OPTIONS", "-H", "Origin: https://evil.example", base + "/api/mounts"});
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
  EXPECT_EQ(testsupport::reply_body(refused), R"({"error":"Cross-origin request from web forbidden"})");

  const std::string asked = curl({"-H", "Content-Type: application/json", "--data-binary",
                                  R"({"peerId":"curl-peer","deviceName":"curl"})", base + "/api/pair/request"});
  EXPECT_EQ(
      testsupport::reply_body(asked),
      R"({"status":"pending","message":"Pairing requested. Please enter the 6-digit PIN displayed on the host device."})");
  ASSERT_EQ(log_.size(), 1u);
  const std::string pin = nlohmann::json::parse(log_.events()[0].payload)["pin"];
  const std::string verified = curl({"-H", "Content-Type: application/json", "--data-binary",
                                     R"({"peerId":"curl-peer","pin":")" + pin + R"("})", base + "/api/pair/verify"});
  const auto approved = nlohmann::json::parse(testsupport::reply_body(verified));
  ASSERT_EQ(approved["status"], "approved") << verified;
  const std::string token = approved["token"];

  lantest::write_file(tmp_ / "Share" / "Docs" / "a.txt", "abc");
  auto mounted = runtime::block_on(rt_, lan_mount_folder(*state_, (tmp_ / "Share").string(), std::nullopt));
  ASSERT_TRUE(mounted);
  const std::string auth = "Authorization: Bearer " + token;
  const auto shares = nlohmann::json::parse(testsupport::reply_body(curl({"-H", auth, base + "/api/mounts"})));
  // Both sides are parsed and dumped again, so only JSON content is compared, not spacing.
  EXPECT_EQ(shares.dump(), nlohmann::json::parse(to_json_text(std::vector{public_share_info(*mounted)})).dump());
  const auto tree = nlohmann::json::parse(
      testsupport::reply_body(curl({base + "/api/tree?mount_id=" + mounted->id + "&token=" + token})));
  EXPECT_EQ(tree["mountId"], mounted->id);
  // The root's first child is the Docs folder and its first child is a.txt, whose path is relative
  // to the mounted folder.
  EXPECT_EQ(tree["root"]["children"][0]["children"][0]["path"], "Docs/a.txt");
}

}  // namespace

// Every worker accepts on its own; together they keep to the cap, also with a queue of connections waiting.
TEST_F(ServerTest, TheCapHoldsForTheAcceptLoopsOfAllWorkersTogether) {
  // A cap of three against twelve clients, each held open by an unfinished head.
  start(LanServerSettings{.read_time_limit = 60s, .max_connections = 3});
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send("GET /health HTTP/1.1\r\n"));  // held open: the head never ends
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return open_connections() == 3; }));
  // The last client, still waiting behind the cap, gets no reply.
  EXPECT_TRUE(clients.back()->quiet_for(300ms));
  EXPECT_EQ(open_connections(), 3u);

  // Ending connections lets as many waiting ones in, never more.
  for (int i = 0; i < 3; ++i) {
    // Finishing the heads of the first three clients ends those connections, which frees places
    // for the waiting ones.
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->send("Host: localhost\r\n\r\n"));
  }
  std::size_t answered = 0;
  for (int i = 0; i < 3; ++i)
    answered += clients[static_cast<std::size_t>(i)]->read_all().starts_with("HTTP/1.1 200") ? 1 : 0;
  EXPECT_EQ(answered, 3u);
  // The freed places refill to three and no more, though nine clients were waiting.
  ASSERT_TRUE(testsupport::wait_until([&] { return open_connections() == 3; }));
  EXPECT_TRUE(clients.back()->quiet_for(200ms));
  EXPECT_EQ(open_connections(), 3u);
  // The stop still frees the port while the server is full at its cap.
  lan_stop_server(*state_);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::port_is_free(port_); }));
}
