// The discovered-peer table on a fake clock: recording, ageing (on the steady clock), the 64-entry limit, the
// events, and the listing's flags, order and JSON form.
#include "lan_storage/peers/peer_table.hpp"

#include <gtest/gtest.h>

#include "../locker_support.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace app_lib::lan_storage;
using lantest::Event;

constexpr std::uint64_t kT = 1'700'000'000;
const Event kChanged{"lan-peers-changed", ""};

UdpBeaconPacket beacon(std::string id, std::string name = "Lab", std::uint64_t mounts = 1, std::string auth = "pin") {
  return UdpBeaconPacket{.type = "vorna_beacon",
                         .peerId = std::move(id),
                         .name = std::move(name),
                         .port = 42880,
                         .mounts = mounts,
                         .auth = std::move(auth),
                         .v = 1};
}

class PeerTable : public testing::Test {
 protected:
  PeerTable() { log_.install(state_); }
  // Both clocks at `now`, the steady one counting the same seconds (kT is 10,000 s after its start).
  void at(std::uint64_t now) {
    clock_->set_system(lantest::at_millis(static_cast<std::int64_t>(now) * 1000));
    clock_->set_steady(std::chrono::steady_clock::time_point(std::chrono::seconds(10'000 + now - kT)));
  }
  void record(const UdpBeaconPacket& b, std::uint64_t now, std::string from = "192.168.1.20") {
    at(now);
    record_here(b, std::move(from));
  }
  void record_here(const UdpBeaconPacket& b, std::string from = "192.168.1.20") {
    record_beacon(*state_.discoveredPeers, *state_.eventListener, b, std::move(from), *clock_);
  }
  void age(std::uint64_t now) {
    at(now);
    age_here();
  }
  void age_here() { age_discovered_peers(*state_.discoveredPeers, *state_.eventListener, *clock_); }
  DiscoveredPeers table() { return **state_.discoveredPeers->read(); }
  std::vector<DiscoveredPeer> listed(std::uint64_t now) {
    at(now);
    return lan_get_discovered_peers(state_).value();
  }
  void pair(const std::string& id, std::string host = "192.168.1.20") {
    (*state_.peerTokens->write())->insert_or_assign(id, PeerToken{"vorna_tok_x", std::move(host)});
  }

  std::shared_ptr<testsupport::ManualTimeSource> clock_ =
      std::make_shared<testsupport::ManualTimeSource>(lantest::at_millis(kT * 1000));
  LanLockerState state_{LanLockerOptions{.clock = clock_}};
  lantest::EventLog log_;
};

TEST_F(PeerTable, BeaconsCreateRefreshAndChangeEntries) {
  record(beacon("vorna-1"), kT);
  auto t = table();
  ASSERT_EQ(t.size(), 1u);
  const DiscoveredPeer& p = t.at("vorna-1");
  EXPECT_EQ(p.deviceName, "Lab");
  EXPECT_EQ(p.hostIp, "192.168.1.20");
  EXPECT_EQ(p.port, 42880);
  EXPECT_EQ(p.mountsCount, 1u);
  EXPECT_EQ(p.authMode, "pin");
  EXPECT_EQ(p.lastSeen, kT);
  EXPECT_TRUE(p.isOnline);
  EXPECT_FALSE(p.isPaired);
  EXPECT_EQ(log_.events(), std::vector<Event>{kChanged});

  record(beacon("vorna-1"), kT + 4);  // the same again: only lastSeen
  EXPECT_EQ(table().at("vorna-1").lastSeen, kT + 4);
  EXPECT_EQ(log_.size(), 1u);

  struct Change {
    const char* what;
    UdpBeaconPacket b;
    std::string from;
  } changes[] = {
      {"address", beacon("vorna-1"), "192.168.1.21"},
      {"mount count", beacon("vorna-1", "Lab", 2), "192.168.1.21"},
      {"auth mode", beacon("vorna-1", "Lab", 2, "open"), "192.168.1.21"},
      {"name", beacon("vorna-1", "Lab 2", 2, "open"), "192.168.1.21"},
  };
  std::size_t events = 1;
  for (const auto& c : changes) {
    record(c.b, kT + 8, c.from);
    EXPECT_EQ(log_.size(), ++events) << c.what;
  }
  EXPECT_EQ(table().at("vorna-1").deviceName, "Lab 2");

  record(beacon("vorna-1 "), kT + 8);  // a trailing space makes another peer
  EXPECT_EQ(table().size(), 2u);
}

TEST_F(PeerTable, AgeingMarksSilentPeersOfflineWithOneEventPerPass) {
  for (const char* id : {"a", "b", "c"}) record(beacon(id), kT);
  record(beacon("d"), kT + 10);
  log_.clear();
  age(kT + 19);
  EXPECT_TRUE(log_.events().empty());
  age(kT + 20);
  EXPECT_EQ(log_.events(), std::vector<Event>{kChanged});  // three went, one event
  auto t = table();
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_FALSE(t.at(id).isOnline) << id;
    EXPECT_EQ(t.at(id).lastSeen, kT) << id;  // nothing else changes, nothing is removed
  }
  EXPECT_TRUE(t.at("d").isOnline);
  age(kT + 24);
  EXPECT_EQ(log_.size(), 1u);  // already offline: no news

  record(beacon("a"), kT + 25);  // unchanged fields, yet back online
  EXPECT_TRUE(table().at("a").isOnline);
  EXPECT_EQ(log_.size(), 2u);
}

// NTP, a resume or the user may step the wall clock: ages count on the steady clock, and lastSeen keeps the
// wall clock's time for display.
TEST_F(PeerTable, WallClockStepsAgeNoPeer) {
  record(beacon("a"), kT);
  log_.clear();
  clock_->set_system(lantest::at_millis((kT + 86'400) * 1000));  // a day ahead, a moment later
  age_here();
  EXPECT_TRUE(table().at("a").isOnline);
  EXPECT_TRUE(lan_get_discovered_peers(state_).value()[0].isOnline);
  EXPECT_TRUE(log_.events().empty());
  record_here(beacon("a"));
  EXPECT_EQ(table().at("a").lastSeen, kT + 86'400);

  // An hour back: a silent peer still goes offline 20 s after its last beacon, not an hour and 20 s after.
  clock_->set_system(lantest::at_millis((kT - 3'600) * 1000));
  clock_->advance(std::chrono::seconds(19));
  age_here();
  EXPECT_TRUE(table().at("a").isOnline);
  clock_->advance(std::chrono::seconds(1));
  age_here();
  EXPECT_FALSE(table().at("a").isOnline);
  EXPECT_FALSE(lan_get_discovered_peers(state_).value()[0].isOnline);
  EXPECT_EQ(log_.events(), std::vector<Event>{kChanged});

  // Before 1970 on the wall clock: lastSeen reads 0, and ages count all the same.
  clock_->set_system(lantest::at_millis(-5'000));
  record_here(beacon("early"));
  EXPECT_EQ(table().at("early").lastSeen, 0u);
  EXPECT_TRUE(table().at("early").isOnline);
  clock_->advance(std::chrono::seconds(20));
  age_here();
  EXPECT_FALSE(table().at("early").isOnline);
  EXPECT_EQ(peer_age(kT + 5, kT), 0u);
}

TEST_F(PeerTable, FullTableKeepsItsPeersUntilOneIsStale) {
  for (int i = 0; i < 64; ++i) record(beacon("p" + std::to_string(i)), kT + (i == 0 ? 0 : 10));
  log_.clear();
  record(beacon("late"), kT + 15);  // p0 is 15 s old: nothing to prune
  EXPECT_EQ(table().size(), 64u);
  EXPECT_FALSE(table().contains("late"));
  EXPECT_TRUE(log_.events().empty());
  record(beacon("p5", "Renamed"), kT + 15);  // known peers still update
  EXPECT_EQ(table().at("p5").deviceName, "Renamed");
  EXPECT_EQ(log_.size(), 1u);

  log_.clear();
  record(beacon("late"), kT + 25);  // p0 is 25 s old and still marked online: it makes room
  auto t = table();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_FALSE(t.contains("p0"));
  EXPECT_TRUE(t.contains("late"));
  EXPECT_EQ(log_.events(), std::vector<Event>{kChanged});
}

TEST_F(PeerTable, PoisonedLocksDropTheChangeOrTheEvent) {
  lantest::poison(*state_.eventListener);
  record(beacon("a"), kT);  // the change stands, the event is lost
  EXPECT_TRUE(table().contains("a"));
  EXPECT_TRUE(log_.events().empty());

  lantest::poison(*state_.discoveredPeers);
  record(beacon("b"), kT);
  age(kT + 60);
  EXPECT_FALSE(state_.discoveredPeers->read().error().get()->contains("b"));
  EXPECT_TRUE(state_.discoveredPeers->read().error().get()->at("a").isOnline);
  EXPECT_EQ(lan_get_discovered_peers(state_).error(), "poisoned lock: another task failed inside");
}

TEST_F(PeerTable, ListingComputesOnlineAfreshAndSorts) {
  EXPECT_TRUE(listed(kT).empty());
  record(beacon("zeta", "Zeta"), kT);
  record(beacon("alpha", "alpha"), kT - 19);
  record(beacon("beta", "Beta"), kT - 20);  // 20 s old: listed offline though the table says online
  record(beacon("lab2", "Lab 2"), kT - 30);
  record(beacon("lab", "Lab"), kT - 30);
  record(beacon("soon", "Soon"), kT + 50);                          // ahead of the listing below: age 0
  (*state_.discoveredPeers->write())->at("zeta").isOnline = false;  // stale flag, fresh beacon
  auto list = listed(kT);
  std::vector<std::string> order;
  for (const auto& p : list) order.push_back(p.deviceName + (p.isOnline ? "+" : "-"));
  EXPECT_EQ(order, (std::vector<std::string>{"Soon+", "Zeta+", "alpha+", "Beta-", "Lab-", "Lab 2-"}));
  EXPECT_TRUE((*state_.discoveredPeers->read())->at("beta").isOnline);  // the listing changes nothing
  EXPECT_EQ(json_text(to_json(listed(kT))), json_text(to_json(list)));

  clock_->set_system(lantest::at_millis(-1));  // a step of the wall clock changes no flag
  EXPECT_EQ(json_text(to_json(lan_get_discovered_peers(state_).value())), json_text(to_json(list)));
}

TEST_F(PeerTable, PairedOnlyWhileTheTokenIsForThePeersAddress) {
  record(beacon("vorna-1"), kT, "192.168.1.20");
  EXPECT_FALSE(listed(kT)[0].isPaired);
  pair("vorna-1", "192.168.1.20");
  EXPECT_TRUE(listed(kT)[0].isPaired);
  record(beacon("vorna-1"), kT, "192.168.1.99");  // moved, or someone else announces that id
  EXPECT_FALSE(listed(kT)[0].isPaired);
  pair("vorna-1", "192.168.1.99");
  EXPECT_TRUE(listed(kT)[0].isPaired);
  (*state_.peerTokens->write())->erase("vorna-1");  // revoked
  EXPECT_FALSE(listed(kT)[0].isPaired);

  lantest::poison(*state_.peerTokens);
  EXPECT_EQ(lan_get_discovered_peers(state_).error(), "poisoned lock: another task failed inside");
}

TEST_F(PeerTable, JsonForm) {
  record(beacon("vorna-1", "Lab \"A\""), kT, "10.0.0.2");
  EXPECT_EQ(json_text(to_json(listed(kT))),
            R"([{"peerId":"vorna-1","deviceName":"Lab \"A\"","hostIp":"10.0.0.2","port":42880,"mountsCount":1,)"
            R"("authMode":"pin","lastSeen":1700000000,"isOnline":true,"isPaired":false}])");
}

}  // namespace
