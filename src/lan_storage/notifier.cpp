/*
 * Runs one background task that repeatedly rescans every mount and writes changed statistics back
 * into the table. ensure_folder_watcher puts a stop sender into the watcherStop slot and spawns
 * the task with copies of the shared handles it needs. On each tick the task snapshots the table
 * under a read lock, recomputes statistics on the blocking pool with no lock held, then writes
 * back the differences under the write lock. Each difference is announced to the event listener
 * and on the SSE stream. The task ends when its stop receiver completes.
 */
#include "lan_storage/notifier.hpp"

#include <sys/stat.h>

#include <variant>

#include "lan_storage/folder_walk.hpp"
#include "runtime/spawn_blocking.hpp"
#include "runtime/timing.hpp"
#include "util/os_path.hpp"

namespace app_lib::lan_storage {

namespace {

// What the notifier task owns: its own handles, never the whole state.
struct NotifierParts {
  // A shared pointer to the same lock the state holds, so mounts added after the start are seen on
  // the next pass.
  std::shared_ptr<MountsLock> mounts;
  std::shared_ptr<ListenerSlot> listener;
  SseSender sse;
  NotifierScheduleFactory schedule;
  // Copied once at the start, so a running notifier keeps the node limit it was started with.
  std::uint64_t node_limit = kDefaultWalkNodeLimit;
};

enum class Wake { Stop, Tick };

// Whichever comes first; when both are there already, either, by a coin flip.
asio::awaitable<Wake> select_watcher_stop_or_tick(const runtime::StopReceiver& stop, NotifierSchedule& schedule,
                                                  std::uint64_t tick) {
  const bool stopped = stop.is_done();
  const bool due = schedule.is_due(tick);
  // When a stop and a due tick are both ready, the coin flip decides which one is handled, so
  // neither always wins.
  if (stopped && due) co_return coin_flip() ? Wake::Stop : Wake::Tick;
  if (stopped) co_return Wake::Stop;
  if (due) co_return Wake::Tick;
  // Neither is ready yet: both are awaited, and index 0 of the race's result is the stop, index 1
  // the tick.
  auto stop_wait = stop.wait();
  auto tick_wait = schedule.until(tick);
  auto winner = co_await runtime::race(std::move(stop_wait), std::move(tick_wait));
  co_return winner.index() == 0 ? Wake::Stop : Wake::Tick;
}

// A pass that has begun always finishes: the stop signal is looked at only between passes.
asio::awaitable<void> run_notifier_pass(NotifierParts& parts) {
  std::vector<MountSnapshot> snapshot;
  {
    auto table = parts.mounts->read();
    // A poisoned lock leaves the snapshot empty, so the pass ends without work.
    if (table) snapshot = snapshot_mounts(**table);
  }
  if (snapshot.empty()) co_return;
  // The rescan runs with no lock held, so mounts may be added or removed meanwhile; the write-back
  // below allows for that.
  auto updates = co_await runtime::spawn_blocking(rescan_mounts, std::move(snapshot), parts.node_limit);
  // A failed pool job is handled like a pass with no changes.
  if (!updates || updates->empty()) co_return;

  auto table = parts.mounts->write();
  if (!table) co_return;
  for (const MountStatsUpdate& u : *updates) {
    // Ids that are no longer in the table are not inserted again.
    if (auto it = (*table)->find(u.id); it != (*table)->end()) {
      it->second.fileCount = u.fileCount;
      it->second.totalSize = u.totalSize;
      it->second.lastMtime = u.lastMtime;
      it->second.fingerprintHash = u.fingerprintHash;
    }
    // A mount removed since the snapshot is still announced once.
    const std::string payload = folder_updated_payload(u);
    // The listener and the SSE stream get the same payload; a failed SSE send is ignored.
    invoke_event_listener(*parts.listener, "lan-folder-updated", payload);
    (void)parts.sse.send(sse_record("folder_updated", payload));
  }
}

asio::awaitable<void> folder_update_notifier(NotifierParts parts, runtime::StopReceiver stop) {
  // A schedule factory from the options is used when one is set; otherwise steady_schedule is
  // used.
  std::unique_ptr<NotifierSchedule> schedule = parts.schedule ? parts.schedule() : steady_schedule();
  co_await schedule->until(0);  // due at once: the first pass comes one period after the start
  // Each loop waits for tick n, runs a pass and then asks for tick n+1.
  for (std::uint64_t tick = 1;; ++tick) {
    if (co_await select_watcher_stop_or_tick(stop, *schedule, tick) == Wake::Stop) co_return;
    co_await run_notifier_pass(parts);
  }
}

}  // namespace

void ensure_folder_watcher(LanLockerState& state) {
  auto slot = state.watcherStop->lock();
  // The slot holds an optional stop sender: a filled one means a notifier is already running, and
  // a poisoned slot also returns here.
  if (!slot || (**slot).has_value()) return;
  auto [tx, rx] = runtime::oneshot_stop();
  **slot = std::move(tx);
  // The task gets shared handles and copied options, never a reference to the state, so it does
  // not depend on the state's lifetime.
  NotifierParts parts{state.mounts, state.eventListener, state.sseTx, state.options().notifier_schedule,
                      state.options().walk_node_limit};
  // Started while the slot is held, so two callers never start two notifiers.
  spawn_locker_task(folder_update_notifier(std::move(parts), std::move(rx)), "folder-update notifier");
}

std::vector<MountSnapshot> snapshot_mounts(const MountsTable& mounts) {
  std::vector<MountSnapshot> out;
  out.reserve(mounts.size());
  for (const auto& [id, m] : mounts)
    out.push_back(MountSnapshot{.id = m.id, .label = m.label, .path = m.path, .fileCount = m.fileCount,
                                .totalSize = m.totalSize, .lastMtime = m.lastMtime,
                                .fingerprintHash = m.fingerprintHash, .root = m.root});
  return out;
}

std::vector<MountStatsUpdate> rescan_mounts(const std::vector<MountSnapshot>& snapshots, std::uint64_t node_limit) {
  std::vector<MountStatsUpdate> updates;
  for (const MountSnapshot& s : snapshots) {
    struct stat st;
    // A path holding a NUL, or one that no longer stats, is skipped: its record keeps its old
    // figures and no event is raised.
    if (util::holds_nul(s.path) || ::stat(s.path.c_str(), &st) != 0) continue;
    // The walk gets the identity stored at mount time; any failed walk skips the mount, just like
    // a missing folder.
    auto stats = compute_mount_stats(s.path, node_limit, s.root);
    if (!stats) continue;
    // A mount whose four figures all equal its snapshot's gives no update. A change in any one of
    // them, for example only lastMtime, gives one update carrying all four new values.
    if (stats->fileCount == s.fileCount && stats->totalSize == s.totalSize && stats->lastMtime == s.lastMtime &&
        stats->fingerprintHash == s.fingerprintHash)
      continue;
    updates.push_back(MountStatsUpdate{.id = s.id, .label = s.label, .fileCount = stats->fileCount,
                                       .totalSize = stats->totalSize, .lastMtime = stats->lastMtime,
                                       .fingerprintHash = stats->fingerprintHash});
  }
  return updates;
}

// The fingerprint hash goes into the table but not into the announced payload.
std::string folder_updated_payload(const MountStatsUpdate& u) {
  Json o = Json::object();
  o["fileCount"] = u.fileCount;
  o["label"] = u.label;
  o["lastMtime"] = u.lastMtime;
  // The mount's id is published under the key "mountId".
  o["mountId"] = u.id;
  o["totalSize"] = u.totalSize;
  return json_text(o);
}

std::string refresh_payload(std::string_view mountId) {
  Json o = Json::object();
  o["action"] = "refresh";
  o["mountId"] = mountId;
  return json_text(o);
}

void lan_notify_folder_change(const LanLockerState& state, std::string_view mountId) {
  // Sends the refresh payload rather than statistics, and only through emit_lan_event; the id is
  // not looked up.
  emit_lan_event(state, "lan-folder-updated", refresh_payload(mountId));
}

}  // namespace app_lib::lan_storage
