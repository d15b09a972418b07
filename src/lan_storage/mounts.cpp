/*
 * Keeps the table of shared folders behind a read/write lock. Mounting checks and canonicalises a
 * path, walks it on the blocking pool for its statistics and stores the record under a fresh id.
 * Unmounting erases by id, listing copies the table, and the tree request copies a mount's path
 * and identity under the read lock and then walks without any lock. Every lock scope here closes
 * before the next co_await, so a slow walk never holds the table, and a poisoned lock becomes the
 * shared poisoned-lock error text. A successful mount also starts the folder notifier, raises a
 * change event and starts the server when it is not running.
 */
#include "lan_storage/mounts.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "lan_storage/folder_walk.hpp"
#include "lan_storage/mount_checks.hpp"
#include "lan_storage/notifier.hpp"
#include "lan_storage/server.hpp"
#include "lan_storage/text.hpp"
#include "runtime/spawn_blocking.hpp"
#include "util/os_path.hpp"

namespace app_lib::lan_storage {

namespace {

// The one error value for a poisoned lock in this file, so every caller reports it in the same
// words.
std::unexpected<std::string> poisoned() { return std::unexpected(std::string(util::kPoisonedLockMessage)); }

}  // namespace

std::optional<MountedFolder> find_mount_by_path(const MountsTable& mounts, std::string_view path) {
  // A linear scan comparing paths byte for byte, so callers pass the canonical form; another
  // spelling of the same folder would not match.
  for (const auto& [id, mount] : mounts)
    if (mount.path == path) return mount;
  return std::nullopt;
}

std::vector<MountedFolder> collect_mounted_folders(const MountsTable& mounts) {
  std::vector<MountedFolder> out;
  out.reserve(mounts.size());
  // Each record is copied out, so the returned vector stays valid once the caller's lock guard is
  // gone.
  for (const auto& [id, mount] : mounts) out.push_back(mount);
  return out;
}

std::string canonical_home_folder() {
  const char* home = std::getenv("HOME");
  // An unset HOME and an empty one both give "" without touching the file system; a HOME that
  // fails to canonicalise gives "" too.
  if (home == nullptr || *home == '\0') return {};
  auto canonical = canonical_path(home);
  return canonical ? text_of(*canonical) : std::string();
}

asio::awaitable<std::expected<MountedFolder, std::string>> lan_mount_folder(LanLockerState& state, std::string path,
                                                                            std::optional<std::string> label) {
  struct stat st;
  // A NUL would cut the path short: the system would look at another folder than the one named.
  if (util::holds_nul(path) || ::stat(path.c_str(), &st) != 0)
    co_return std::unexpected("Selected folder does not exist on disk");
  // Runs stat again and lets only directories through; any other file type, and a stat failure at
  // this point, gets the "not a directory" message.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    co_return std::unexpected("Selected path is a file, not a directory");
  // Canonicalising first lets symlinked or relative spellings of one folder share a single record,
  // and lets the refusal test judge the real location.
  auto canonical = canonical_path(path);
  if (!canonical) co_return std::unexpected("Invalid path: " + os_error_text(canonical.error()));
  const std::string root = text_of(*canonical);
  if (auto refusal = mount_path_refusal(root, PathFlavour::Linux, canonical_home_folder()))
    co_return std::unexpected(std::string(*refusal));

  {
    // Fast path under the read lock: a folder that is already mounted returns its stored record
    // before any walk, and the label argument is ignored.
    auto table = state.mounts->read();
    if (!table) co_return poisoned();
    if (auto existing = find_mount_by_path(**table, root)) co_return std::move(*existing);
  }
  // The folder is held by what was checked here: every later walk and download refuses a folder that is no
  // longer this one.
  auto identity = folder_identity(root);
  if (!identity) co_return std::unexpected("Invalid path: " + os_error_text(identity.error()));

  MountedFolder record;
  // The default label is built from the path as the caller gave it, not from the canonical root.
  record.label = label ? std::move(*label) : default_mount_label(path);
  record.path = root;
  record.root = *identity;
  const std::uint64_t node_limit = state.options().walk_node_limit;
  // The walk receives the identity captured just above and is bounded by the node limit read from
  // the options.
  auto stats = co_await runtime::spawn_blocking(compute_mount_stats, root, node_limit,
                                                std::optional<MountIdentity>(*identity));
  // There are two error layers: the outer one is the pool failing to run the job, the inner one is
  // the walk's own error. Both are returned as text.
  if (!stats) co_return std::unexpected(stats.error());
  if (!*stats) co_return std::unexpected(stats->error());
  // The id and the mount time are taken only after the walk has succeeded.
  record.id = state.next_mount_id();
  record.mountedAt = unix_now(state.clock());
  record.fileCount = (*stats)->fileCount;
  record.totalSize = (*stats)->totalSize;
  record.lastMtime = (*stats)->lastMtime;
  record.fingerprintHash = (*stats)->fingerprintHash;

  {
    auto table = state.mounts->write();
    if (!table) co_return poisoned();
    // Two mounts of one folder may both have passed the first test while their walks ran.
    if (auto existing = find_mount_by_path(**table, root)) co_return std::move(*existing);
    (*table)->insert_or_assign(record.id, record);
    // mountsCount is set from the table's size while the write lock is still held, so it matches
    // the table as written; a poisoned server-info lock leaves the count as it was.
    if (auto info = state.serverInfo->write()) (*info)->mountsCount = (*table)->size();
  }
  // Runs after the table lock is released. It does nothing when a notifier is already running, so
  // every mount may call it.
  ensure_folder_watcher(state);
  emit_lan_event(state, "lan-mounts-changed", to_json_text(record));
  // Sharing a folder brings the locker online; whether that start works does not change the mount.
  bool running = false;
  if (auto info = state.serverInfo->read()) running = (*info)->isRunning;
  // The server start's result is discarded, and the record is returned either way.
  if (!running) (void)co_await run_lan_server(state, std::nullopt);
  co_return record;
}

std::expected<bool, std::string> lan_unmount_folder(LanLockerState& state, std::string_view mountId) {
  auto table = state.mounts->write();
  if (!table) return poisoned();
  // Erase by key reports how many records went; zero means an unknown id, which is a false result
  // rather than an error.
  const bool removed = (*table)->erase(std::string(mountId)) > 0;
  // The count is rewritten even when nothing was removed; it is just the table's size again.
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

asio::awaitable<std::expected<FileNode, std::string>> run_blocking(std::string path, std::uint64_t node_limit,
                                                                  std::optional<MountIdentity> identity) {
  // The node limit and the identity travel with the job, so the walk needs nothing from the state
  // while it runs.
  auto tree = co_await runtime::spawn_blocking(build_folder_tree, path, path, std::string(), std::size_t{0},
                                               node_limit, std::move(identity));
  // Only the pool's failure is unwrapped here; *tree is already the walk's own result, a node or
  // an error, and is passed on as it is.
  if (!tree) co_return std::unexpected(tree.error());
  co_return std::move(*tree);
}

asio::awaitable<std::expected<TreeResponse, std::string>> lan_get_folder_tree(LanLockerState& state,
                                                                             std::string mountId) {
  TreeResponse response;
  std::string path;
  MountIdentity identity;
  {
    // Only the id, label, path and identity are copied under the read lock. If the mount is
    // removed after the lock is released, its tree is still walked from the copied path.
    auto table = state.mounts->read();
    if (!table) co_return poisoned();
    auto it = (*table)->find(mountId);
    if (it == (*table)->end()) co_return std::unexpected("Mount not found");
    response.mountId = it->second.id;
    response.label = it->second.label;
    path = it->second.path;
    identity = it->second.root;
  }
  auto root = co_await run_blocking(std::move(path), state.options().walk_node_limit, identity);
  if (!root) co_return std::unexpected(root.error());
  response.root = std::move(*root);
  co_return response;
}

}  // namespace app_lib::lan_storage
