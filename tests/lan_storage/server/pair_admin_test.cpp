// Listing, rejecting and revoking, with the events they raise towards the front end and the event streams.
#include "lan_storage/server/pair_admin.hpp"

#include <gtest/gtest.h>

#include "../locker_support.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace app_lib::lan_storage;
using lantest::Event;

// The error text every admin call gives back once a table it needs sits behind a poisoned lock, as
// PoisonedTables checks.
const std::string kPoisoned(util::kPoisonedLockMessage);
// The manual clock starts at this second, so a record made to expire at kNow has already run out,
// and one at kNow + 1 is still live.
constexpr std::uint64_t kNow = 1'700'000'000;

// Each test gets its own state on a manual clock, and the constructor installs the event log so
// every event the admin calls raise towards the front end is recorded.
class PairAdminTest : public testing::Test {
 protected:
  PairAdminTest() { log_.install(state_); }

  // Writes straight into the pending table without the pairing route; the steady deadline is
  // derived from the wall-clock expiry against this clock, and insert_or_assign lets a second call
  // for a peer replace the first.
  void add_request(const std::string& peer, std::uint64_t expires) {
    (*state_.pendingPairs->write())
        ->insert_or_assign(peer, PendingPair{.request = {.requestId = "req_" + peer,
                                                         .peerId = peer,
                                                         .deviceName = "D",
                                                         .pin = "123456",
                                                         .createdAt = expires - 300,
                                                         .expiresAt = expires},
                                             .deadline = lantest::steady_deadline(expires, *clock_)});
  }
  // Tokens are the table's key, so one peer can hold several tokens, which is what the revocation
  // test relies on.
  void add_token(const std::string& token, const std::string& peer, std::uint64_t expires) {
    (*state_.authorizedPeers->write())
        ->insert_or_assign(token, lantest::issued(AuthorizedPeer{.token = token,
                                                                 .peerId = peer,
                                                                 .deviceName = "D",
                                                                 .createdAt = expires - 86400,
                                                                 .expiresAt = expires},
                                                  *clock_));
  }
  // Sorting the peer ids makes the comparison independent of the order the listing returns records
  // in.
  template <class Record>
  static std::vector<std::string> ids(std::vector<Record> records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.peerId);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before state_, so members initialise in that order and the state is built with this
  // clock already set.
  std::shared_ptr<testsupport::ManualTimeSource> clock_ =
      std::make_shared<testsupport::ManualTimeSource>(lantest::at_millis(kNow * 1000));
  LanLockerState state_{LanLockerOptions{.clock = clock_}};
  lantest::EventLog log_;
};

TEST_F(PairAdminTest, ListingsHideWhatIsNoLongerLive) {
  add_request("live", kNow + 1);
  add_request("ends-now", kNow);
  add_token("t1", "live", kNow + 1);
  add_token("t2", "ends-now", kNow);
  EXPECT_EQ(ids(lan_get_pending_pair_requests(state_).value()), std::vector<std::string>{"live"});
  EXPECT_EQ(ids(lan_get_authorized_peers(state_).value()), std::vector<std::string>{"live"});
  // The listings filter what has run out but leave it stored.
  EXPECT_EQ((*state_.pendingPairs->read())->size(), 2u);  // hidden, not removed
  EXPECT_EQ((*state_.authorizedPeers->read())->size(), 2u);
}

TEST_F(PairAdminTest, RejectAndRevokeRaiseTheirEventsInOrder) {
  // Subscribed before any admin call, so the stream receives every event raised below.
  auto stream = state_.sseTx.subscribe();
  add_request("expired \"one\"", kNow - 10);
  add_token("t1", "twice", kNow + 100);
  add_token("t2", "twice", kNow + 200);
  add_token("t3", "Twice", kNow + 100);
  (*state_.peerTokens->write())->emplace("host-only", "their-token");

  EXPECT_EQ(lan_reject_pair_request(state_, "nobody"), false);
  // Its expiry is 10 s in the past, yet it is still stored and so can be rejected.
  EXPECT_EQ(lan_reject_pair_request(state_, "expired \"one\""), true);  // still stored, so removed
  EXPECT_EQ(lan_revoke_peer(state_, "twice"), true);                    // both of its tokens
  EXPECT_EQ(lan_revoke_peer(state_, "host-only"), true);                // only the token this device holds
  EXPECT_EQ(lan_revoke_peer(state_, "nobody"), false);

  EXPECT_EQ(std::vector<std::string>{"t3"}, [&] {
    std::vector<std::string> left;
    for (const auto& [token, peer] : **state_.authorizedPeers->read()) left.push_back(token);
    return left;
  }());  // ids differing in case are other peers
  EXPECT_TRUE((*state_.peerTokens->read())->empty());

  const std::string rejected = R"({"peerId":"expired \"one\""})";
  // One revocation check per successful revoke, however many tokens it removed; the calls that
  // found nothing raise no event, and the peer id is JSON-escaped in the payload.
  EXPECT_EQ(log_.events(), (std::vector<Event>{{"lan-pair-request-rejected", rejected},
                                               {"lan-revocation-check", "{}"},
                                               {"lan-revocation-check", "{}"}}));
  // The event streams get the same events without the lan- prefix, in server-sent event form.
  EXPECT_EQ(
      lantest::drain(stream),
      (std::vector<std::string>{"event: pair-request-rejected\ndata: " + rejected + "\n\n",
                                "event: revocation-check\ndata: {}\n\n", "event: revocation-check\ndata: {}\n\n"}));
}

TEST_F(PairAdminTest, AnExpiredOnlyTokenIsStillRevoked) {
  add_token("old", "p", kNow - 1);
  // Expired tokens stay in the table until pruned, so revoking still finds one and raises its
  // single event.
  EXPECT_EQ(lan_revoke_peer(state_, "p"), true);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(PairAdminTest, PoisonedTables) {
  add_token("t1", "p", kNow + 100);
  lantest::poison(*state_.peerTokens);  // skipped: the result rests on the token table alone
  EXPECT_EQ(lan_revoke_peer(state_, "p"), true);
  // The first revoke emptied the token table, so nothing is left to remove.
  EXPECT_EQ(lan_revoke_peer(state_, "p"), false);

  lantest::poison(*state_.pendingPairs);
  lantest::poison(*state_.authorizedPeers);
  EXPECT_EQ(lan_get_pending_pair_requests(state_).error(), kPoisoned);
  EXPECT_EQ(lan_reject_pair_request(state_, "p").error(), kPoisoned);
  EXPECT_EQ(lan_get_authorized_peers(state_).error(), kPoisoned);
  EXPECT_EQ(lan_revoke_peer(state_, "p").error(), kPoisoned);
  // Calls refused for a poisoned lock raise no event: the count is still the one from the first
  // revoke.
  EXPECT_EQ(log_.size(), 1u);
}

}  // namespace
