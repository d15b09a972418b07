// GET /api/events on a real server over loopback: the greeting, records, keep-alives on a hand-driven tick,
// the re-check on every wake (revocation, leaving open mode, expiry), lagging, stalled and vanished readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../server_fixture.hpp"
#include "lan_storage/host/mounts.hpp"
#include "lan_storage/server/event_stream.hpp"
#include "lan_storage/server/pair_admin.hpp"

namespace {

using namespace app_lib::lan_storage;
using namespace std::chrono_literals;
using testsupport::RawClient;

class EventStreamTest : public lantest::ServerTest {
 protected:
  void TearDown() override { rt_.shutdown(); }  // parked streams hold schedules made by keepalive_

  void start_streams(LanServerSettings settings = {}) {
    settings.keepalive_schedule = keepalive_.factory();
    start(std::move(settings));
  }
  std::string grant_to(const std::string& peer, std::uint64_t expires = lantest::kNow + 1000) {
    const std::string token = "vorna_tok_" + peer;
    (*state_->authorizedPeers->write())
        ->insert_or_assign(
            token, lantest::issued(AuthorizedPeer{.token = token, .peerId = peer, .expiresAt = expires}, *clock_));
    return token;
  }
  std::string opening() const {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n"
           "Access-Control-Allow-Origin: " +
           origin() + "\r\n\r\nevent: connected\ndata: {\"peerId\":\"" + state_->peerId + "\"}\n\n";
  }
  // A stream that has sent its greeting and subscribed. What came after the greeting goes to `rest` (when
  // given; otherwise nothing may have come).
  std::unique_ptr<RawClient> open_stream(const std::string& token, bool in_query = false, std::string* rest = nullptr) {
    auto client = std::make_unique<RawClient>(port_);
    const std::size_t before = state_->sseTx.receiver_count();
    const std::string target = in_query ? "/api/events?token=" + token : "/api/events";
    const std::string auth = token.empty() || in_query ? "" : "Authorization: Bearer " + token + "\r\n";
    EXPECT_TRUE(client->send("GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + auth + "\r\n"));
    const std::string got = client->read_until(opening());
    EXPECT_EQ(got.substr(0, opening().size()), opening());
    if (rest) *rest = got.substr(std::min(got.size(), opening().size()));
    else EXPECT_EQ(got, opening());
    EXPECT_TRUE(testsupport::wait_until([&] { return state_->sseTx.receiver_count() > before; }));
    return client;
  }
  // Releases keep-alive tick k and waits until a stream has dealt with it and waits for the next.
  void tick(std::uint64_t k) { ASSERT_TRUE(keepalive_.run_pass(k)); }

  lantest::ManualTicks keepalive_;
};

TEST_F(EventStreamTest, TheGreetingComesFirstThenTheLockersRecords) {
  start_streams();
  const std::string token = grant_to("p1");
  emit_lan_event(*state_, "lan-auth-mode-changed", "{}");  // before any stream: never seen

  // Events raised while the stream opens never come before the greeting.
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop) emit_lan_event(*state_, "lan-folder-updated", R"({"action":"refresh","mountId":"m"})");
  });
  std::string early[2];
  auto header_stream = open_stream(token, false, &early[0]);
  auto query_stream = open_stream(token, true, &early[1]);
  stop = true;
  noise.join();

  lantest::write_file(tmp_ / "Share" / "a.txt", "a");
  auto mounted = runtime::block_on(rt_, lan_mount_folder(*state_, (tmp_ / "Share").string(), "Share"));
  ASSERT_TRUE(mounted);
  // Peers see the share as /api/mounts shows it, without its path on this computer.
  const std::string record = "event: mounts_changed\ndata: " + to_json_text(public_share_info(*mounted)) + "\n\n";
  for (int i = 0; i < 2; ++i) {
    RawClient* stream = i == 0 ? header_stream.get() : query_stream.get();
    const std::string got = early[i] + stream->read_until(record);
    ASSERT_TRUE(got.ends_with(record)) << got;
    // Whatever came before it were whole records of the noise.
    const std::string noise_record = "event: folder_updated\ndata: {\"action\":\"refresh\",\"mountId\":\"m\"}\n\n";
    std::string_view rest(got);
    rest.remove_suffix(record.size());
    while (rest.starts_with(noise_record)) rest.remove_prefix(noise_record.size());
    EXPECT_EQ(rest, "");
  }
}

TEST_F(EventStreamTest, AKeepaliveOnEveryTickOnly) {
  start_streams();
  auto stream = open_stream(grant_to("p1"));
  EXPECT_TRUE(stream->quiet_for(100ms));
  tick(1);
  EXPECT_EQ(stream->read_until(kKeepaliveRecord), ":keepalive\n\n");
  emit_lan_event(*state_, "lan-pair-request-rejected", R"({"peerId":"x"})");
  EXPECT_EQ(stream->read_until("\n\n"), "event: pair-request-rejected\ndata: {\"peerId\":\"x\"}\n\n");
  tick(2);
  EXPECT_EQ(stream->read_until(kKeepaliveRecord), ":keepalive\n\n");
  EXPECT_TRUE(stream->quiet_for(100ms));
  EXPECT_FALSE(stream->closed());
}

TEST_F(EventStreamTest, RevokingADeviceEndsItsStreamAndOnlyItsStream) {
  start_streams();
  auto revoked = open_stream(grant_to("p1"));
  auto other = open_stream(grant_to("p2"));
  ASSERT_TRUE(lan_revoke_peer(*state_, "p1").value());
  EXPECT_EQ(revoked->read_all(), "event: revoked\ndata: {\"reason\":\"session_terminated\"}\n\n");
  EXPECT_TRUE(revoked->closed());
  EXPECT_EQ(kRevokedRecord.size(), 54u);

  EXPECT_EQ(other->read_until("\n\n"), "event: revocation-check\ndata: {}\n\n");
  emit_lan_event(*state_, "lan-auth-mode-changed", "{}");
  EXPECT_EQ(other->read_until("\n\n"), "event: auth-mode-changed\ndata: {}\n\n");
  EXPECT_FALSE(other->closed());
}

TEST_F(EventStreamTest, LeavingOpenModeEndsTheTokenlessLoopbackStreams) {
  start_streams();
  **state_->authMode->write() = "open";
  auto tokenless = open_stream("");
  auto paired = open_stream(grant_to("p1"));
  ASSERT_TRUE(lan_set_auth_mode(*state_, "pin"));
  EXPECT_EQ(tokenless->read_all(), kRevokedRecord);
  EXPECT_TRUE(tokenless->closed());
  EXPECT_EQ(paired->read_until("\n\n"), "event: auth-mode-changed\ndata: {}\n\n");
}

TEST_F(EventStreamTest, AnExpiredTokenEndsTheStreamAtItsNextWakeWithoutWhatWokeIt) {
  start_streams();
  auto by_record = open_stream(grant_to("p1", lantest::kNow + 10));
  auto by_tick = open_stream(grant_to("p2", lantest::kNow + 20));
  auto lasting = open_stream(grant_to("p3"));

  clock_->advance(10s);  // p1's token expires at this very second
  emit_lan_event(*state_, "lan-mounts-changed", R"({"unmounted":"mount_1"})");
  EXPECT_EQ(by_record->read_all(), kRevokedRecord);
  const std::string record = "event: mounts_changed\ndata: {\"unmounted\":\"mount_1\"}\n\n";
  EXPECT_EQ(by_tick->read_until("\n\n"), record);
  EXPECT_EQ(lasting->read_until("\n\n"), record);

  clock_->advance(10s);
  tick(1);
  EXPECT_EQ(by_tick->read_all(), kRevokedRecord);
  EXPECT_EQ(lasting->read_until("\n\n"), kKeepaliveRecord);
}

TEST_F(EventStreamTest, ALaggingReaderLosesTheOldestRecordsAndGoesOn) {
  start_streams();
  auto stream = open_stream(grant_to("p1"));
  const std::string padding(64 * 1024, 'x');
  constexpr int kRecords = 1000;  // far more than the channel and the socket buffers hold together
  for (int i = 0; i < kRecords; ++i)
    emit_lan_event(*state_, "lan-folder-updated", "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + padding + "\"}");
  const std::string last = "{\"seq\":" + std::to_string(kRecords - 1) + ",";
  const std::string got = stream->read_until(last);
  ASSERT_NE(got.find(last), std::string::npos) << "the last record never came";

  std::vector<int> seen;
  const std::string mark = "event: folder_updated\ndata: {\"seq\":";
  for (auto at = got.find(mark); at != std::string::npos; at = got.find(mark, at + 1))
    seen.push_back(std::atoi(got.c_str() + at + mark.size()));
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kRecords));  // some were lost
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end());
  EXPECT_EQ(seen.back(), kRecords - 1);

  emit_lan_event(*state_, "lan-auth-mode-changed", "{}");  // and the stream goes on
  EXPECT_NE(stream->read_until("event: auth-mode-changed\ndata: {}\n\n").find("auth-mode-changed"), std::string::npos);
}

TEST_F(EventStreamTest, AReaderThatStopsReadingLosesItsStreamAfterTheWriteLimit) {
  start_streams(LanServerSettings{.write_time_limit = 300ms});
  auto stalled = open_stream(grant_to("p1"));
  const std::string big(256 * 1024, 'x');
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        emit_lan_event(*state_, "lan-folder-updated", big);
        return open_connections() == 0;
      },
      20s));
}

// Whichever notices first: the stream's own watch for the client's end, or the writes (the first after the
// close still finds the connection half open; the peer's reset ends the next).
TEST_F(EventStreamTest, AClientThatWentAwayIsNoticedByTheNextWrites) {
  start_streams();
  auto gone = open_stream(grant_to("p1"));
  gone.reset();
  keepalive_.release(1);
  ASSERT_TRUE(testsupport::wait_until([&] { return keepalive_.asked() >= 2 || open_connections() == 0; }));
  keepalive_.release(2);
  EXPECT_TRUE(testsupport::wait_until([&] { return open_connections() == 0; }));
  EXPECT_EQ(state_->sseTx.receiver_count(), 0u);  // the subscription went with the stream
}

}  // namespace
