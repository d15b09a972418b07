#include "lan_storage/host/mounts.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "lan_storage/freed_memory.hpp"
#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/host/mount_checks.hpp"
#include "lan_storage/host/notifier.hpp"
#include "lan_storage/host/path_safety.hpp"
#include "lan_storage/server/server.hpp"
#include "lan_storage/text.hpp"
#include "runtime/spawn_blocking.hpp"
#include "runtime/timing.hpp"
#include "util/os_path.hpp"

namespace app_lib::lan_storage {

namespace {

std::unexpected<std::string> poisoned() { return std::unexpected(std::string(util::kPoisonedLockMessage)); }

// A folder asked to be mounted, as checked: its canonical path, and the file system it lies on.
struct CheckedFolder {
  std::string root;
  std::uint64_t device = 0;
};

// Everything the mount checks look at, on the pool: the folder may lie on a file system that does not answer.
std::expected<CheckedFolder, std::string> check_new_folder(const std::stop_token&, const std::string& path) {
  struct stat st;
  // A NUL would cut the path short: the system would look at another folder than the one named.
  if (util::holds_nul(path) || ::stat(path.c_str(), &st) != 0)
    return std::unexpected("Selected folder does not exist on disk");
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("Selected path is a file, not a directory");
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected("Invalid path: " + os_error_text(canonical.error()));
  std::string root = text_of(*canonical);
  if (auto refusal = mount_path_refusal(root, PathFlavour::Linux, canonical_home_folder()))
    return std::unexpected(std::string(*refusal));
  return CheckedFolder{std::move(root), static_cast<std::uint64_t>(st.st_dev)};
}

struct WalkedFolder {
  MountIdentity identity;
  MountStats stats;
};

// The folder is held by what was checked here: every later walk and download refuses a folder that is no
// longer this one.
std::expected<WalkedFolder, std::string> identify_and_count(const std::stop_token& stop, const std::string& root,
                                                            WalkLimits& limits) {
  auto identity = folder_identity(root);
  if (!identity) return std::unexpected("Invalid path: " + os_error_text(identity.error()));
  limits.stop = stop;
  auto stats = walk_mount_stats(root, *identity, limits);
  if (!stats) return std::unexpected(std::move(stats.error().text));
  return WalkedFolder{*identity, *stats};
}

template <typename T>
std::expected<T, std::string> flattened(detail::FsJobResult<std::expected<T, std::string>> outcome,
                                        const std::string& timed_out) {
  if (!outcome) return std::unexpected(timed_out);
  if (!*outcome) return std::unexpected(std::move(outcome->error()));
  return std::move(**outcome);
}

// The tree of one mount for the command: looked up, then walked under one of the share's turns in its file
// system's lane; `finish` turns the response into the reply on the thread that walked.
template <typename R>
asio::awaitable<std::expected<R, std::string>> walk_for_command(LanLockerState& state, std::string mountId,
                                                                R (*finish)(TreeResponse&)) {
  TreeResponse response;
  std::string path;
  MountIdentity identity;
  {
    auto table = state.mounts->read();
    if (!table) co_return poisoned();
    auto it = (*table)->find(mountId);
    if (it == (*table)->end()) co_return std::unexpected("Mount not found");
    response.mountId = it->second.id;
    response.label = it->second.label;
    path = it->second.path;
    identity = it->second.root;
  }
  ServerEnv& env = *state.server_env();
  const LanServerSettings& settings = env.settings;
  auto turn = env.tree_walks.take(response.mountId, settings.max_tree_walks);
  if (!turn) co_return std::unexpected(std::string(kTreeWalksBusy));
  const FsWait wait = fs_wait_for(settings.walk_time_limit);
  WalkLimits limits;
  limits.node_limit = state.options().walk_node_limit;
  limits.deadline = wait.deadline;
  limits.clock = wait.time;
  limits.time_limit = settings.walk_time_limit;
  auto job = [](const std::stop_token& stop, TreeResponse& r, const std::string& root, const MountIdentity& id,
                WalkLimits& l, R (*done)(TreeResponse&)) -> std::expected<R, std::string> {
    l.stop = stop;
    auto tree = walk_mount_tree(root, id, l);
    if (!tree) {
      release_freed_memory();
      return std::unexpected(std::move(tree.error().text));
    }
    r.root = std::move(*tree);
    return done(r);
  };
  auto walked = co_await run_in_lane(env.lanes.lane(identity.device), wait, job, std::move(response), std::move(path),
                                     identity, std::move(limits), finish);
  co_return flattened(std::move(walked), walk_timeout_error(settings.walk_time_limit));
}

TreeResponse as_response(TreeResponse& r) { return std::move(r); }

constexpr std::chrono::seconds kReplyDeliveredWithin{2};

asio::awaitable<void> release_memory_later() {
  co_await runtime::sleep_for(kReplyDeliveredWithin);
  (void)co_await runtime::spawn_blocking(release_freed_memory);
}

Json as_json(TreeResponse& r) {
  Json value = to_json(r);
  r = TreeResponse();
  release_freed_memory();
  return value;
}

}  // namespace

std::optional<MountedFolder> find_mount_by_path(const MountsTable& mounts, std::string_view path) {
  for (const auto& [id, mount] : mounts)
    if (mount.path == path) return mount;
  return std::nullopt;
}

std::vector<MountedFolder> collect_mounted_folders(const MountsTable& mounts) {
  std::vector<MountedFolder> out;
  out.reserve(mounts.size());
  for (const auto& [id, mount] : mounts) out.push_back(mount);
  return out;
}

std::string canonical_home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  auto canonical = canonical_path(home);
  return canonical ? text_of(*canonical) : std::string();
}

asio::awaitable<std::expected<MountedFolder, std::string>> lan_mount_folder(LanLockerState& state, std::string path,
                                                                            std::optional<std::string> label) {
  ServerEnv& env = *state.server_env();
  const LanServerSettings& settings = env.settings;
  const FsWait checking = fs_wait_for(settings.fs_wait_limit);
  auto checked_outcome = co_await run_in_lane(env.lanes.new_folders(), checking, check_new_folder, path);
  auto checked = flattened(std::move(checked_outcome), fs_timeout_error(settings.fs_wait_limit, "The selected folder"));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string root = checked->root;

  {
    auto table = state.mounts->read();
    if (!table) co_return poisoned();
    if (auto existing = find_mount_by_path(**table, root)) co_return std::move(*existing);
  }

  const FsWait walking = fs_wait_for(settings.walk_time_limit);
  WalkLimits limits;
  limits.node_limit = state.options().walk_node_limit;
  limits.deadline = walking.deadline;
  limits.clock = walking.time;
  limits.time_limit = settings.walk_time_limit;
  auto walked_outcome =
      co_await run_in_lane(env.lanes.lane(checked->device), walking, identify_and_count, root, std::move(limits));
  auto walked = flattened(std::move(walked_outcome), walk_timeout_error(settings.walk_time_limit));
  if (!walked) co_return std::unexpected(std::move(walked.error()));

  MountedFolder record;
  record.label = label ? std::move(*label) : default_mount_label(path);
  record.path = root;
  record.root = walked->identity;
  record.id = state.next_mount_id();
  record.mountedAt = unix_now(state.clock());
  record.fileCount = walked->stats.fileCount;
  record.totalSize = walked->stats.totalSize;
  record.lastMtime = walked->stats.lastMtime;
  record.fingerprintHash = walked->stats.fingerprintHash;

  {
    auto table = state.mounts->write();
    if (!table) co_return poisoned();
    // Two mounts of one folder may both have passed the first test while their walks ran.
    if (auto existing = find_mount_by_path(**table, root)) co_return std::move(*existing);
    (*table)->insert_or_assign(record.id, record);
    if (auto info = state.serverInfo->write()) (*info)->mountsCount = (*table)->size();
  }
  ensure_folder_watcher(state);
  // Paired peers learn of the share as /api/mounts shows it: never the folder's path on this computer.
  emit_lan_event(state, "lan-mounts-changed", to_json_text(record), to_json_text(public_share_info(record)));
  // Sharing a folder brings the locker online; whether that start works does not change the mount.
  bool running = false;
  if (auto info = state.serverInfo->read()) running = (*info)->isRunning;
  if (!running) (void)co_await run_lan_server(state, std::nullopt);
  co_return record;
}

std::expected<bool, std::string> lan_unmount_folder(LanLockerState& state, std::string_view mountId) {
  auto table = state.mounts->write();
  if (!table) return poisoned();
  const bool removed = (*table)->erase(std::string(mountId)) > 0;
  if (auto info = state.serverInfo->write()) (*info)->mountsCount = (*table)->size();
  // Raised while the table is still locked, so nobody reads it before the event is handed over.
  if (removed) {
    Json payload = Json::object();
    payload["unmounted"] = mountId;
    emit_lan_event(state, "lan-mounts-changed", json_text(payload));
  }
  return removed;
}

std::expected<std::vector<MountedFolder>, std::string> lan_list_mounted_folders(LanLockerState& state) {
  auto table = state.mounts->read();
  if (!table) return poisoned();
  return collect_mounted_folders(**table);
}

asio::awaitable<std::expected<TreeResponse, std::string>> lan_get_folder_tree(LanLockerState& state,
                                                                              std::string mountId) {
  co_return co_await walk_for_command<TreeResponse>(state, std::move(mountId), &as_response);
}

asio::awaitable<std::expected<Json, std::string>> lan_get_folder_tree_json(LanLockerState& state, std::string mountId) {
  auto tree = co_await walk_for_command<Json>(state, std::move(mountId), &as_json);
  // The reply is freed wherever it is delivered, into the arena of the thread that built it, and nothing
  // there trims it: handed back a moment later, once it has gone.
  if (tree) spawn_locker_task(release_memory_later(), "tree reply memory");
  co_return tree;
}

}  // namespace app_lib::lan_storage
