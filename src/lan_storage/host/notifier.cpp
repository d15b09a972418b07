#include "lan_storage/host/notifier.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <variant>

#include "lan_storage/host/folder_walk.hpp"
#include "runtime/spawn_blocking.hpp"
#include "runtime/timing.hpp"
#include "util/clock.hpp"
#include "util/os_path.hpp"

namespace app_lib::lan_storage {

namespace {

// What the notifier and its rescans own: their own handles, never the whole state. Shared, as a rescan may
// end after the notifier.
struct NotifierParts {
  std::shared_ptr<MountsLock> mounts;
  std::shared_ptr<ListenerSlot> listener;
  SseSender sse;
  NotifierScheduleFactory schedule;
  std::uint64_t node_limit = kDefaultWalkNodeLimit;
  std::shared_ptr<ServerEnv> env;  // the lanes and the walk's time limit
};

// One mount's rescans: never two at once, and spaced by what the last one cost. `job_busy` stays set until the
// walk has really ended, which for a file system that stopped answering may be long after its rescan gave up.
struct ShareScan {
  std::atomic<bool> job_busy{false};
  std::atomic<bool> task_busy{false};
  std::atomic<std::uint64_t> next_tick{0};
};
using ShareScans = std::unordered_map<std::string, std::shared_ptr<ShareScan>>;

// Clears job_busy wherever the job ends: after it ran, or unstarted when its wait gave up first.
class JobMark {
 public:
  explicit JobMark(std::shared_ptr<ShareScan> scan) : scan_(std::move(scan)) {}
  JobMark(JobMark&& other) noexcept = default;
  JobMark& operator=(JobMark&&) = delete;
  ~JobMark() {
    if (scan_) scan_->job_busy = false;
  }

 private:
  std::shared_ptr<ShareScan> scan_;
};

// The end of one pass: its last rescan fires the signal (or it closes when they are all gone).
struct PassEnd {
  explicit PassEnd(runtime::StopSender s) : signal(std::move(s)) {}
  std::atomic<int> left{0};
  runtime::StopSender signal;
  void one_done() {
    if (left.fetch_sub(1) == 1) signal.send();
  }
};

struct Rescanned {
  std::optional<MountStatsUpdate> update;
  std::chrono::nanoseconds cost{0};
};

Rescanned rescan_job(const std::stop_token& stop, const MountSnapshot& snapshot, WalkLimits& limits, JobMark&) {
  limits.stop = stop;
  const auto begun = util::system_clock().steady_now();
  Rescanned out;
  out.update = rescan_mount(snapshot, limits);
  out.cost = util::system_clock().steady_now() - begun;
  return out;
}

enum class Wake { Stop, Tick };

// Whichever comes first; when both are there already, either, by a coin flip.
asio::awaitable<Wake> select_watcher_stop_or_tick(const runtime::StopReceiver& stop, NotifierSchedule& schedule,
                                                  std::uint64_t tick) {
  const bool stopped = stop.is_done();
  const bool due = schedule.is_due(tick);
  if (stopped && due) co_return coin_flip() ? Wake::Stop : Wake::Tick;
  if (stopped) co_return Wake::Stop;
  if (due) co_return Wake::Tick;
  auto stop_wait = stop.wait();
  auto tick_wait = schedule.until(tick);
  auto winner = co_await runtime::race(std::move(stop_wait), std::move(tick_wait));
  co_return winner.index() == 0 ? Wake::Stop : Wake::Tick;
}

// Writes the new statistics back (unless the mount has gone since) and announces them; a mount removed since
// its snapshot is still announced once.
void announce(const NotifierParts& parts, const MountStatsUpdate& u) {
  auto table = parts.mounts->write();
  if (!table) return;
  if (auto it = (*table)->find(u.id); it != (*table)->end()) {
    it->second.fileCount = u.fileCount;
    it->second.totalSize = u.totalSize;
    it->second.lastMtime = u.lastMtime;
    it->second.fingerprintHash = u.fingerprintHash;
  }
  const std::string payload = folder_updated_payload(u);
  invoke_event_listener(*parts.listener, "lan-folder-updated", payload);
  (void)parts.sse.send(sse_record("folder_updated", payload));
}

asio::awaitable<void> rescan_share(std::shared_ptr<const NotifierParts> parts, MountSnapshot snapshot,
                                   std::shared_ptr<ShareScan> scan, std::uint64_t tick, std::shared_ptr<PassEnd> pass) {
  const LanServerSettings& settings = parts->env->settings;
  const FsWait wait = fs_wait_for(settings.walk_time_limit);
  WalkLimits limits;
  limits.node_limit = parts->node_limit;
  limits.deadline = wait.deadline;
  limits.clock = wait.time;
  limits.time_limit = settings.walk_time_limit;
  JobMark mark(scan);
  const std::uint64_t device = snapshot.root.device;
  auto outcome = co_await run_in_lane(parts->env->lanes.lane(device), wait, rescan_job, std::move(snapshot),
                                      std::move(limits), std::move(mark));
  std::chrono::nanoseconds cost = settings.walk_time_limit;
  if (outcome && *outcome) {
    cost = (**outcome).cost;
    if ((**outcome).update) announce(*parts, *(**outcome).update);
  }
  scan->next_tick = tick + rescan_spacing(cost);
  scan->task_busy = false;
  pass->one_done();
}

// Starts the rescans that are due, each on its own, and waits for them, but never past one period: a mount
// whose rescan is still under way from an earlier pass is left out, so one that does not answer holds up at
// most the pass that started its rescan.
asio::awaitable<void> run_notifier_pass(const std::shared_ptr<const NotifierParts>& parts, ShareScans& scans,
                                        std::uint64_t tick) {
  std::vector<MountSnapshot> snapshot;
  {
    auto table = parts->mounts->read();
    if (table) snapshot = snapshot_mounts(**table);
  }
  std::erase_if(scans, [&](const auto& entry) {
    return std::none_of(snapshot.begin(), snapshot.end(), [&](const MountSnapshot& s) { return s.id == entry.first; });
  });
  if (snapshot.empty()) co_return;
  auto [done_tx, done_rx] = runtime::oneshot_stop();
  auto pass = std::make_shared<PassEnd>(std::move(done_tx));
  int started = 0;
  for (MountSnapshot& s : snapshot) {
    std::shared_ptr<ShareScan>& scan = scans[s.id];
    if (!scan) scan = std::make_shared<ShareScan>();
    if (scan->job_busy || scan->task_busy || tick < scan->next_tick) continue;
    scan->job_busy = true;
    scan->task_busy = true;
    ++started;
    pass->left.fetch_add(1);
    spawn_locker_task(rescan_share(parts, std::move(s), scan, tick, pass), "share rescan");
  }
  pass.reset();  // the rescans hold it now
  if (started == 0) co_return;
  auto all_done = done_rx.wait();
  auto period_over = runtime::sleep_for(kFolderNotifierPeriod);
  (void)co_await runtime::race(std::move(all_done), std::move(period_over));
}

asio::awaitable<void> folder_update_notifier(std::shared_ptr<const NotifierParts> parts, runtime::StopReceiver stop) {
  std::unique_ptr<NotifierSchedule> schedule = parts->schedule ? parts->schedule() : steady_schedule();
  ShareScans scans;
  co_await schedule->until(0);  // due at once: the first pass comes one period after the start
  for (std::uint64_t tick = 1;; ++tick) {
    if (co_await select_watcher_stop_or_tick(stop, *schedule, tick) == Wake::Stop) co_return;
    co_await run_notifier_pass(parts, scans, tick);
  }
}

}  // namespace

std::uint64_t rescan_spacing(std::chrono::nanoseconds cost, std::chrono::nanoseconds period) {
  if (period.count() <= 0 || cost.count() <= 0) return 1;
  const double ticks =
      std::ceil(static_cast<double>(cost.count()) * kRescanCostShare / static_cast<double>(period.count()));
  if (ticks >= 1e18) return 1'000'000'000'000'000'000ULL;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ticks));
}

void ensure_folder_watcher(LanLockerState& state) {
  auto slot = state.watcherStop->lock();
  if (!slot || (**slot).has_value()) return;
  auto [tx, rx] = runtime::oneshot_stop();
  **slot = std::move(tx);
  auto parts = std::make_shared<const NotifierParts>(
      NotifierParts{state.mounts, state.eventListener, state.sseTx, state.options().notifier_schedule,
                    state.options().walk_node_limit, state.server_env()});
  // Started while the slot is held, so two callers never start two notifiers.
  spawn_locker_task(folder_update_notifier(std::move(parts), std::move(rx)), "folder-update notifier");
}

std::vector<MountSnapshot> snapshot_mounts(const MountsTable& mounts) {
  std::vector<MountSnapshot> out;
  out.reserve(mounts.size());
  for (const auto& [id, m] : mounts)
    out.push_back(MountSnapshot{.id = m.id,
                                .label = m.label,
                                .path = m.path,
                                .fileCount = m.fileCount,
                                .totalSize = m.totalSize,
                                .lastMtime = m.lastMtime,
                                .fingerprintHash = m.fingerprintHash,
                                .root = m.root});
  return out;
}

std::optional<MountStatsUpdate> rescan_mount(const MountSnapshot& s, const WalkLimits& limits) {
  struct stat st;
  if (util::holds_nul(s.path) || ::stat(s.path.c_str(), &st) != 0) return std::nullopt;
  auto stats = walk_mount_stats(s.path, s.root, limits);
  if (!stats) return std::nullopt;
  if (stats->fileCount == s.fileCount && stats->totalSize == s.totalSize && stats->lastMtime == s.lastMtime &&
      stats->fingerprintHash == s.fingerprintHash)
    return std::nullopt;
  return MountStatsUpdate{.id = s.id,
                          .label = s.label,
                          .fileCount = stats->fileCount,
                          .totalSize = stats->totalSize,
                          .lastMtime = stats->lastMtime,
                          .fingerprintHash = stats->fingerprintHash};
}

std::vector<MountStatsUpdate> rescan_mounts(const std::vector<MountSnapshot>& snapshots, std::uint64_t node_limit) {
  WalkLimits limits;
  limits.node_limit = node_limit;
  std::vector<MountStatsUpdate> updates;
  for (const MountSnapshot& s : snapshots)
    if (auto u = rescan_mount(s, limits)) updates.push_back(std::move(*u));
  return updates;
}

std::string folder_updated_payload(const MountStatsUpdate& u) {
  Json o = Json::object();
  o["fileCount"] = u.fileCount;
  o["label"] = u.label;
  o["lastMtime"] = u.lastMtime;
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
  emit_lan_event(state, "lan-folder-updated", refresh_payload(mountId));
}

}  // namespace app_lib::lan_storage
