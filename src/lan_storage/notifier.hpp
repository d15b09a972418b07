#pragma once
// The folder-update notifier: every 2.5 s it recomputes each mount's statistics on the blocking pool, writes
// back what changed and announces each changed mount as "lan-folder-updated" (front end and event streams).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// {"fileCount","label","lastMtime","mountId","totalSize"} and {"action":"refresh","mountId"}: keys in byte order.
std::string folder_updated_payload(const MountStatsUpdate& update);
std::string refresh_payload(std::string_view mountId);

// Announces the mount as changed (the id is not looked up); never fails.
void lan_notify_folder_change(const LanLockerState& state, std::string_view mountId);

}  // namespace app_lib::lan_storage
