#pragma once
// The folder-update notifier: every 2.5 s it recomputes each mount's statistics on the blocking pool, writes
// back what changed and announces each changed mount as "lan-folder-updated" (front end and event streams).
// Each mount is rescanned on its own, in its file system's lane and within the walk's time limit, one rescan
// at a time: a mount that does not answer delays only its own notices. A mount whose walk is costly is
// rescanned less often (rescan_spacing), so an idle large share costs little.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/state.hpp"

namespace app_lib::lan_storage {

struct MountSnapshot {
  std::string id{};
  std::string label{};
  std::string path{};
  std::uint64_t fileCount = 0;
  std::uint64_t totalSize = 0;
  std::uint64_t lastMtime = 0;
  std::uint64_t fingerprintHash = 0;
  MountIdentity root{};
};

struct MountStatsUpdate {
  std::string id{};
  std::string label{};
  std::uint64_t fileCount = 0;
  std::uint64_t totalSize = 0;
  std::uint64_t lastMtime = 0;
  std::uint64_t fingerprintHash = 0;
  friend bool operator==(const MountStatsUpdate&, const MountStatsUpdate&) = default;
};

// Starts the notifier unless one has been started and not stopped (watcherStop holds its stop sender).
// Poisoned slot: starts nothing.
void ensure_folder_watcher(LanLockerState& state);

std::vector<MountSnapshot> snapshot_mounts(const MountsTable& mounts);
// The mounts whose statistics differ from their snapshot; unreachable folders (and walks past the node
// limit) are skipped. Blocking.
std::vector<MountStatsUpdate> rescan_mounts(const std::vector<MountSnapshot>& snapshots, std::uint64_t node_limit);
// One mount's part of it, under `limits`.
std::optional<MountStatsUpdate> rescan_mount(const MountSnapshot& snapshot, const WalkLimits& limits);

// A mount's walks take at most 1/kRescanCostShare of the time: after a walk that took `cost`, the mount is
// rescanned again `rescan_spacing(cost)` ticks later (1: every tick, for walks up to period / 25).
inline constexpr std::uint64_t kRescanCostShare = 25;
std::uint64_t rescan_spacing(std::chrono::nanoseconds cost, std::chrono::nanoseconds period = kFolderNotifierPeriod);

// {"fileCount","label","lastMtime","mountId","totalSize"} and {"action":"refresh","mountId"}: keys in byte order.
std::string folder_updated_payload(const MountStatsUpdate& update);
std::string refresh_payload(std::string_view mountId);

// Announces the mount as changed (the id is not looked up); never fails.
void lan_notify_folder_change(const LanLockerState& state, std::string_view mountId);

}  // namespace app_lib::lan_storage
