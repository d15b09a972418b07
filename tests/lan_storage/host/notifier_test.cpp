// The folder-update notifier, paced by ticks the test releases by hand.
#include "lan_storage/host/notifier.hpp"

#include <gtest/gtest.h>

#include "../locker_support.hpp"
#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/host/mounts.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace app_lib::lan_storage;
namespace fs = std::filesystem;
using lantest::Event;
using lantest::set_mtime;
using lantest::write_file;

// The payload lists its keys in byte order, takes mountId from the update's id, leaves out
// fingerprintHash and escapes the quotes in the label.
TEST(NotifierPayloads, KeysInByteOrder) {
  const MountStatsUpdate u{.id = "mount_1",
                           .label = "My \"Photos\"",
                           .fileCount = 2,
                           .totalSize = 30,
                           .lastMtime = 1700000000,
                           .fingerprintHash = 99};
  EXPECT_EQ(folder_updated_payload(u),
            R"({"fileCount":2,"label":"My \"Photos\"","lastMtime":1700000000,"mountId":"mount_1","totalSize":30})");
  EXPECT_EQ(refresh_payload("mount_7"), R"({"action":"refresh","mountId":"mount_7"})");
}

TEST(Rescan, OnlyReachableChangedMounts) {
  testsupport::TempDir tmp;
  write_file(tmp / "a" / "f", "1");
  write_file(tmp / "b" / "f", "22");
  const auto sa = compute_mount_stats((tmp / "a").string(), kDefaultWalkNodeLimit).value();
  auto snap = [](const std::string& id, const fs::path& p, MountStats s) {
    return MountSnapshot{.id = id,
                         .label = "L" + id,
                         .path = p.string(),
                         .fileCount = s.fileCount,
                         .totalSize = s.totalSize,
                         .lastMtime = s.lastMtime,
                         .fingerprintHash = s.fingerprintHash};
  };
  // Only mount 3 should yield an update: mount 1's snapshot already matches its folder, mount 2's
  // path does not exist, and mount 3's all-zero snapshot differs from its one file of 2 bytes.
  const auto updates = rescan_mounts({snap("1", tmp / "a", sa), snap("2", tmp / "gone", {}), snap("3", tmp / "b", {})},
                                     kDefaultWalkNodeLimit);
  const auto sb = compute_mount_stats((tmp / "b").string(), kDefaultWalkNodeLimit).value();
  EXPECT_EQ(updates, (std::vector<MountStatsUpdate>{{.id = "3",
                                                     .label = "L3",
                                                     .fileCount = 1,
                                                     .totalSize = 2,
                                                     .lastMtime = sb.lastMtime,
                                                     .fingerprintHash = sb.fingerprintHash}}));
}

TEST(RescanSpacing, WalksTakeAtMostATwentyFifthOfTheTime) {
  using std::chrono::milliseconds;
  // Each expected count is cost × 25 ÷ period rounded up, and never below 1: 101 ms gives 2525 ÷
  // 2500 = 1.01, so 2; 250 ms gives 2.5, so 3; zero and negative costs give 1.
  const std::pair<std::chrono::nanoseconds, std::uint64_t> cases[] = {
      {std::chrono::nanoseconds(0), 1}, {milliseconds(1), 1},
      {milliseconds(100), 1},           {milliseconds(101), 2},
      {milliseconds(250), 3},           {milliseconds(2500), 25},
      {std::chrono::seconds(25), 250},  {std::chrono::nanoseconds(-1), 1},
  };
  for (const auto& [cost, ticks] : cases) EXPECT_EQ(rescan_spacing(cost, milliseconds(2500)), ticks) << cost.count();
}

class NotifierTest : public testing::Test {
 protected:
  void SetUp() override {
    // The share starts with one 5-byte file at mtime 1000, which the payloads below add to.
    write_file(share_ / "a.txt", "hello");
    set_mtime(share_ / "a.txt", 1000);
    log_.install(state_);
    auto m = runtime::block_on(rt_, lan_mount_folder(state_, share_.string(), std::nullopt));
    ASSERT_TRUE(m) << m.error();
    mount_ = *m;
    // The log is cleared so that events raised while mounting do not count as notifier
    // announcements.
    log_.clear();
    // Waiting for its first tick: it made its schedule and took tick 0 without a pass.
    ASSERT_TRUE(testsupport::wait_until([&] { return ticks_.asked() >= 1; }));
  }

  // Releases the next tick and waits for its pass to end.
  void pass() { ASSERT_TRUE(ticks_.run_pass(++tick_)); }
  std::vector<Event> updates() {
    std::vector<Event> out;
    for (auto& e : log_.events())
      if (e.name == "lan-folder-updated") out.push_back(e);
    return out;
  }
  // Reads the record the state holds now, so the tests can see what a pass wrote back.
  MountedFolder stored() { return (*state_.mounts->read())->at(mount_.id); }
  // The label is "Share" because the mount was made without one and the folder is named Share; the
  // fingerprint hash does not matter because the payload leaves it out.
  std::string payload(std::uint64_t files, std::uint64_t size, std::uint64_t mtime) {
    return folder_updated_payload(MountStatsUpdate{.id = mount_.id,
                                                   .label = "Share",
                                                   .fileCount = files,
                                                   .totalSize = size,
                                                   .lastMtime = mtime,
                                                   .fingerprintHash = 0});
  }

  testsupport::TempDir tmp_;
  fs::path share_ = tmp_ / "Share";
  lantest::ManualTicks ticks_;
  // The notifier's schedule comes from the manual ticks, so a pass runs only when the test
  // releases a tick; port 0 leaves the choice of port to the system.
  LanLockerState state_{
      LanLockerOptions{.notifier_schedule = ticks_.factory(), .server = LanServerSettings{.default_port = 0}}};
  lantest::EventLog log_;
  MountedFolder mount_;
  std::uint64_t tick_ = 0;
  // Declared last, so it is destroyed first, before the state, log and temporary folder it works
  // on.
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}};
};

TEST_F(NotifierTest, AnnouncesEachChangeOnceAndStoresIt) {
  auto stream = state_.sseTx.subscribe();
  write_file(share_ / "b.txt", "12345678");
  set_mtime(share_ / "b.txt", 2000);
  EXPECT_TRUE(updates().empty());  // nothing before the first pass, one period after the start

  pass();
  // Two files, 5 + 8 = 13 bytes, and the newest mtime, 2000.
  const std::string first = payload(2, 13, 2000);
  EXPECT_EQ(updates(), (std::vector<Event>{{"lan-folder-updated", first}}));
  // The same payload reaches stream subscribers as a folder_updated event.
  EXPECT_EQ(lantest::drain(stream), std::vector<std::string>{"event: folder_updated\ndata: " + first + "\n\n"});
  const MountedFolder now = stored();
  EXPECT_EQ(now.fileCount, 2u);
  EXPECT_EQ(now.totalSize, 13u);
  EXPECT_EQ(now.lastMtime, 2000u);
  EXPECT_EQ(now.fingerprintHash, compute_mount_stats(mount_.path, kDefaultWalkNodeLimit).value().fingerprintHash);
  // A pass rewrites the stats but keeps the mount time.
  EXPECT_EQ(now.mountedAt, mount_.mountedAt);

  pass();  // no change: no event, no write
  EXPECT_EQ(updates().size(), 1u);

  // Only the fingerprint changes: announced with the same three numbers.
  fs::rename(share_ / "b.txt", share_ / "c.txt");
  set_mtime(share_ / "c.txt", 2000);
  pass();
  // The rename changes only the fingerprint, so a second announcement with the same payload is
  // expected.
  EXPECT_EQ(updates(), (std::vector<Event>{{"lan-folder-updated", first}, {"lan-folder-updated", first}}));

  // Emptied.
  fs::remove(share_ / "a.txt");
  fs::remove(share_ / "c.txt");
  pass();
  // An empty folder reports zero files, zero bytes and mtime 0.
  EXPECT_EQ(updates().back().payload, payload(0, 0, 0));
  EXPECT_EQ(updates().size(), 3u);
}

TEST_F(NotifierTest, IgnoredChangesAreNeverAnnounced) {
  write_file(share_ / ".git" / "HEAD", "ref");
  write_file(share_ / "node_modules" / "m.js", "x");
  write_file(share_ / "AppData" / "y", "y");
  write_file(share_ / "$Recycle.Bin" / "z", "z");
  // A new mtime on the mount's own folder, with no other change, must not count as a change.
  set_mtime(share_, 123456);  // the mount's own time alone
  pass();
  EXPECT_TRUE(updates().empty());

  fs::path deep = share_;
  // Builds a chain of 14 nested folders, d1 through d14, below the share.
  for (int k = 1; k <= 14; ++k) deep /= "d" + std::to_string(k);
  fs::create_directories(deep);
  pass();  // the new chain of folders is a change...
  ASSERT_EQ(updates().size(), 1u);
  write_file(deep / "below-the-limit.txt", "x");  // ...but a file inside the folder at depth 14 is not
  pass();
  EXPECT_EQ(updates().size(), 1u);
}

TEST_F(NotifierTest, UnreachableMountIsSkippedUntilItComesBack) {
  fs::rename(share_, tmp_ / "away");
  pass();
  EXPECT_TRUE(updates().empty());
  // A pass that cannot reach the folder leaves the stored record exactly as it was.
  EXPECT_EQ(stored(), mount_);
  fs::rename(tmp_ / "away", share_);
  pass();  // back unchanged: compared with the stored values, so nothing to say
  EXPECT_TRUE(updates().empty());
  write_file(share_ / "new.txt", "n");
  set_mtime(share_ / "new.txt", 3000);
  pass();
  // The new 1-byte file gives 5 + 1 = 6 bytes, and its mtime, 3000, is the newest.
  EXPECT_EQ(updates(), (std::vector<Event>{{"lan-folder-updated", payload(2, 6, 3000)}}));
}

TEST_F(NotifierTest, WithoutAListenerTheStreamStillHearsIt) {
  // With the listener's lock poisoned, the log receives nothing, but the stream must still be sent
  // the update.
  lantest::poison(*state_.eventListener);
  auto stream = state_.sseTx.subscribe();
  write_file(share_ / "b.txt", "x");
  set_mtime(share_ / "b.txt", 5);
  pass();
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(lantest::drain(stream),
            std::vector<std::string>{"event: folder_updated\ndata: " + payload(2, 6, 1000) + "\n\n"});
}

TEST_F(NotifierTest, PoisonedMountsMakeEveryPassANoOp) {
  write_file(share_ / "b.txt", "x");
  // With the mounts lock poisoned, each pass still finishes, which pass() asserts, but announces
  // nothing.
  lantest::poison(*state_.mounts);
  pass();
  pass();
  EXPECT_TRUE(updates().empty());
}

TEST_F(NotifierTest, StopSignalEndsItBetweenPasses) {
  std::optional<runtime::StopSender> sender;
  {
    auto slot = state_.watcherStop->lock();
    // Takes the stop sender out of the shared slot so that the test can fire it.
    sender.swap(**slot);
  }
  ASSERT_TRUE(sender);
  sender->send();
  // Once no schedule is alive, released ticks find no notifier to run a pass.
  ASSERT_TRUE(testsupport::wait_until([&] { return ticks_.schedules_alive() == 0; }));
  write_file(share_ / "b.txt", "x");
  ticks_.release(5);
  EXPECT_TRUE(updates().empty());
}

}  // namespace
