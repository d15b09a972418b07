// Mounting, unmounting and listing folders, the tree command and the change notice, with their events.
#include "lan_storage/host/mounts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "../locker_support.hpp"
#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/host/mount_checks.hpp"
#include "lan_storage/host/notifier.hpp"
#include "lan_storage/host/path_safety.hpp"
#include "runtime/runtime.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace app_lib::lan_storage;
namespace fs = std::filesystem;
using lantest::Event;
using lantest::write_file;

// Kept as a std::string so it compares directly with the error side of the expected results.
const std::string kPoisoned(util::kPoisonedLockMessage);

// Every test starts with Share holding a.txt (5 bytes) and Sub/b.txt (6 bytes), so a mount of it
// counts 2 files and 11 bytes. The event log is attached to the state before anything runs.
class MountTest : public testing::Test {
 protected:
  MountTest() {
    write_file(share_ / "a.txt", "hello");
    write_file(share_ / "Sub" / "b.txt", "world!");
    log_.install(state_);
  }

  // Runs the asynchronous mount to completion on the fixture's runtime.
  std::expected<MountedFolder, std::string> mount(std::string path, std::optional<std::string> label = {}) {
    return runtime::block_on(rt_, lan_mount_folder(state_, std::move(path), std::move(label)));
  }
  std::expected<TreeResponse, std::string> tree(std::string id) {
    return runtime::block_on(rt_, lan_get_folder_tree(state_, std::move(id)));
  }
  std::uint64_t stored_count() { return (*state_.serverInfo->read())->mountsCount; }
  // Sorting by id makes the comparison independent of the order the listing returns.
  std::vector<MountedFolder> listed() {
    auto all = lan_list_mounted_folders(state_).value();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return all;
  }
  // value() throws if the path cannot be resolved, which fails the test.
  std::string canonical(const fs::path& p) { return canonical_path(p.string()).value(); }

  testsupport::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it.
  fs::path share_ = tmp_ / "Share";
  // The fixed clock at 1'700'000'000'123 ms fixes the mount ids and times the tests expect.
  std::shared_ptr<testsupport::ManualTimeSource> clock_ =
      std::make_shared<testsupport::ManualTimeSource>(lantest::at_millis(1'700'000'000'123));
  // Counts the notifier schedules made and still alive, so tests can see when the folder watcher
  // starts and stops.
  lantest::ManualTicks ticks_;
  // Mounting starts the server: on a port the system chooses, never the fixed one.
  LanLockerState state_{LanLockerOptions{
      .clock = clock_, .notifier_schedule = ticks_.factory(), .server = LanServerSettings{.default_port = 0}}};
  lantest::EventLog log_;
  // Declared last, so the runtime is destroyed first, before the state and log its tasks use.
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}};
};

TEST_F(MountTest, MountDuplicateUnmountAndList) {
  // Subscribed before mounting, so the stream receives the mount's event.
  auto stream = state_.sseTx.subscribe();
  auto first = mount(share_.string());
  ASSERT_TRUE(first) << first.error();
  // The last mtime and fingerprint depend on the files on disk, so they are computed here rather
  // than written out.
  const MountStats walked = compute_mount_stats(canonical(share_), kDefaultWalkNodeLimit).value();
  // The id carries the clock's milliseconds and mountedAt its seconds: 1700000000123 / 1000 =
  // 1700000000.
  EXPECT_EQ(*first, (MountedFolder{.id = "mount_1700000000123",
                                   .label = "Share",
                                   .path = canonical(share_),
                                   .mountedAt = 1700000000,
                                   .fileCount = 2,
                                   .totalSize = 11,
                                   .lastMtime = walked.lastMtime,
                                   .fingerprintHash = walked.fingerprintHash,
                                   .root = folder_identity(canonical(share_)).value()}));
  EXPECT_TRUE(first->root.known());
  // The front end gets the whole record; paired peers' streams the share's public form, without the folder's
  // path on this computer (which names the user and the layout of their folders).
  const std::string record = to_json_text(*first);
  EXPECT_EQ(log_.events(), (std::vector<Event>{{"lan-mounts-changed", record}}));
  const auto streamed = lantest::drain(stream);
  EXPECT_EQ(streamed, std::vector<std::string>{
                          "event: mounts_changed\ndata: " + to_json_text(public_share_info(*first)) + "\n\n"});
  // No streamed record may contain any part of the temporary folder's path.
  for (const std::string& r : streamed) EXPECT_EQ(r.find(tmp_.path().string()), std::string::npos) << r;
  EXPECT_EQ(stored_count(), 1u);

  // The same folder in any spelling, with any label: the stored record, no event.
  fs::create_directory_symlink(share_, tmp_ / "link");
  // A trailing "/.", a symlink and a doubled slash all resolve to the same canonical folder.
  for (const std::string& again : {share_.string() + "/.", (tmp_ / "link").string(), share_.string() + "//"}) {
    auto dup = mount(again, "Another label");
    ASSERT_TRUE(dup) << again;
    EXPECT_EQ(*dup, *first) << again;
  }
  // Still only the first mount's event.
  EXPECT_EQ(log_.size(), 1u);

  // A second mount within the same millisecond gets the next one; an empty label stays empty.
  write_file(tmp_ / "Two" / "x", "");
  auto second = mount((tmp_ / "Two").string(), "");
  ASSERT_TRUE(second);
  // The clock has not moved, so the id becomes 124 rather than repeating 123.
  EXPECT_EQ(second->id, "mount_1700000000124");
  EXPECT_EQ(second->label, "");
  EXPECT_EQ(stored_count(), 2u);
  EXPECT_EQ(listed(), (std::vector<MountedFolder>{*first, *second}));

  log_.clear();
  EXPECT_EQ(lan_unmount_folder(state_, first->id), true);
  EXPECT_EQ(log_.events(), (std::vector<Event>{{"lan-mounts-changed", R"({"unmounted":"mount_1700000000123"})"}}));
  EXPECT_EQ(stored_count(), 1u);
  EXPECT_EQ(lan_unmount_folder(state_, first->id), false);
  // Differs from the remaining id only in case.
  EXPECT_EQ(lan_unmount_folder(state_, "MOUNT_1700000000124"), false);  // ids match exactly
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(listed(), std::vector<MountedFolder>{*second});

  // The stored count is rewritten even when nothing was removed.
  (*state_.serverInfo->write())->mountsCount = 99;
  EXPECT_EQ(lan_unmount_folder(state_, "mount_nope"), false);
  EXPECT_EQ(stored_count(), 1u);
}

TEST_F(MountTest, RefusedPathsStoreNothing) {
  write_file(tmp_ / "file.txt", "x");
  // The symlink lies in an allowed folder but resolves to /etc.
  fs::create_directory_symlink("/etc", tmp_ / "to-etc");
  fs::create_directories(share_ / ".ssh");
  const std::pair<std::string, std::string> cases[] = {
      {(tmp_ / "missing").string(), "Selected folder does not exist on disk"},
      {"", "Selected folder does not exist on disk"},
      {share_.string() + std::string(1, '\0') + "/evil", "Selected folder does not exist on disk"},  // not cut
      {(tmp_ / "file.txt").string(), "Selected path is a file, not a directory"},
      {"/", std::string(kDriveRootRefused)},
      {"/etc", std::string(kSystemFolderRefused)},
      {(tmp_ / "to-etc").string(), std::string(kSystemFolderRefused)},  // judged by its target
      {(share_ / ".ssh").string(), std::string(kCredentialFolderRefused)},
  };
  for (const auto& [path, error] : cases) {
    auto r = mount(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), error) << path;
  }
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(log_.size(), 0u);
  // A refused mount starts no notifier.
  EXPECT_EQ(ticks_.schedules_made(), 0);
}

TEST_F(MountTest, RelativePathsResolveAgainstTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  auto r = mount("Share");
  // The working folder is restored before any ASSERT can return early and leave it changed.
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, canonical(share_));
  EXPECT_EQ(r->label, "Share");
}

TEST_F(MountTest, ConcurrentMountsOfOneFolderStoreOneRecord) {
  std::vector<std::future<std::expected<MountedFolder, std::string>>> pending;
  // Eight mounts of one folder race on two worker threads.
  for (int i = 0; i < 8; ++i)
    pending.push_back(runtime::spawn_future(rt_, lan_mount_folder(state_, share_.string(), std::nullopt)));
  std::vector<MountedFolder> got;
  for (auto& f : pending) got.push_back(f.get().value());
  // Every caller gets the same record, whichever stored it.
  for (const auto& m : got) EXPECT_EQ(m, got.front());
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(stored_count(), 1u);
}

TEST_F(MountTest, PoisonedTables) {
  // With the server info poisoned, the count update is skipped and the count, read through the
  // poison error's guard, stays 0.
  lantest::poison(*state_.serverInfo);
  auto ok = mount(share_.string());  // the stored count is skipped, the mount goes on
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*state_.serverInfo->read().error().get()).mountsCount, 0u);

  // Once the mounts table is poisoned, mount, unmount, listing and the tree all return the poison
  // message, and no further event is raised.
  lantest::poison(*state_.mounts);
  write_file(tmp_ / "Two" / "x", "");
  auto refused = mount((tmp_ / "Two").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPoisoned);
  EXPECT_EQ(lan_unmount_folder(state_, ok->id).error(), kPoisoned);
  EXPECT_EQ(lan_list_mounted_folders(state_).error(), kPoisoned);
  EXPECT_EQ(tree(ok->id).error(), kPoisoned);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(MountTest, OneNotifierFromTheFirstMountUntilItsStopSignal) {
  ASSERT_TRUE(mount(share_.string()));
  // The notifier is started asynchronously, so the test waits for its schedule.
  ASSERT_TRUE(testsupport::wait_until([&] { return ticks_.schedules_made() == 1; }));
  write_file(tmp_ / "Two" / "x", "");
  ASSERT_TRUE(mount((tmp_ / "Two").string()));
  // While the first notifier runs, neither a second mount nor a direct call starts another.
  ensure_folder_watcher(state_);
  EXPECT_EQ(ticks_.schedules_made(), 1);

  std::optional<runtime::StopSender> sender;
  {
    auto slot = state_.watcherStop->lock();
    // Swapping takes the sender out, leaving the slot empty, so the next mount sees no running
    // notifier.
    sender.swap(**slot);
  }
  ASSERT_TRUE(sender);
  sender->send();
  ASSERT_TRUE(testsupport::wait_until([&] { return ticks_.schedules_alive() == 0; }));

  write_file(tmp_ / "Three" / "x", "");
  ASSERT_TRUE(mount((tmp_ / "Three").string()));
  // With the slot empty, the next mount starts a new notifier.
  ASSERT_TRUE(testsupport::wait_until([&] { return ticks_.schedules_made() == 2; }));
}

TEST_F(MountTest, PoisonedWatcherSlotStartsNoNotifier) {
  lantest::poison(*state_.watcherStop);
  ASSERT_TRUE(mount(share_.string()));
  // The guard inside the poison error shows the slot still empty.
  EXPECT_FALSE(*state_.watcherStop->lock().error().get());  // no sender stored, so nothing was started
  EXPECT_EQ(ticks_.schedules_made(), 0);
}

TEST_F(MountTest, FolderTree) {
  // Unknown ids are refused before any disk access.
  EXPECT_EQ(tree("mount_1").error(), "Mount not found");
  auto m = mount(share_.string(), "Custom");
  ASSERT_TRUE(m);
  auto t = tree(m->id);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->mountId, m->id);
  EXPECT_EQ(t->label, "Custom");
  EXPECT_EQ(t->root.name, "Share");
  // The root's path is relative to the mount, so the root itself is "".
  EXPECT_EQ(t->root.path, "");
  EXPECT_EQ(to_json_text(t->root), to_json_text(build_folder_tree(m->path, m->path, "", 0, 100).value()));

  fs::remove_all(share_);
  // Once the folder is gone, the error is the system's own text rather than "Mount not found".
  EXPECT_EQ(tree(m->id).error(), "No such file or directory");
  ASSERT_TRUE(lan_unmount_folder(state_, m->id).value());
  EXPECT_EQ(tree(m->id).error(), "Mount not found");
}

TEST_F(MountTest, ChangeNoticeIsRaisedForAnyId) {
  auto stream = state_.sseTx.subscribe();
  // No mount is looked up; the id is only escaped into the JSON payload, which reaches both the
  // log and the stream.
  lan_notify_folder_change(state_, "not \"mounted\"");
  const std::string payload = R"({"action":"refresh","mountId":"not \"mounted\""})";
  EXPECT_EQ(log_.events(), (std::vector<Event>{{"lan-folder-updated", payload}}));
  EXPECT_EQ(lantest::drain(stream), std::vector<std::string>{"event: folder_updated\ndata: " + payload + "\n\n"});
}

}  // namespace
