#pragma once
// Mounting, unmounting and listing the shared folders, and the tree of one mount.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_storage/records.hpp"
#include "lan_storage/state.hpp"

namespace app_lib::lan_storage {

// Checks, canonicalises and stores a folder, computing its statistics on the blocking pool; the same
// canonical folder mounted again gives the stored record unchanged. Raises "lan-mounts-changed" and makes
// sure the folder-update notifier runs. `state` must outlive the task.
asio::awaitable<std::expected<MountedFolder, std::string>> lan_mount_folder(LanLockerState& state, std::string path,
                                                                            std::optional<std::string> label);

// True when a mount was removed (and "lan-mounts-changed" raised); false for an unknown id.
std::expected<bool, std::string> lan_unmount_folder(LanLockerState& state, std::string_view mountId);

// Every mount, in the table's own order.
std::expected<std::vector<MountedFolder>, std::string> lan_list_mounted_folders(LanLockerState& state);

// The mount's tree, walked on the blocking pool without any lock held.
asio::awaitable<std::expected<TreeResponse, std::string>> lan_get_folder_tree(LanLockerState& state,
                                                                             std::string mountId);

// The tree job on the blocking pool: the root node, the walk's error, or the pool's text for a failed job.
// With the mount's identity, a folder replaced since it was mounted is refused (open_mount_root).
asio::awaitable<std::expected<FileNode, std::string>> run_blocking(std::string path, std::uint64_t node_limit,
                                                                  std::optional<MountIdentity> identity = std::nullopt);

// The first record whose path equals `path` byte for byte.
std::optional<MountedFolder> find_mount_by_path(const MountsTable& mounts, std::string_view path);
std::vector<MountedFolder> collect_mounted_folders(const MountsTable& mounts);

// $HOME canonicalised, or "" when it is unset or cannot be resolved.
std::string canonical_home_folder();

}  // namespace app_lib::lan_storage
