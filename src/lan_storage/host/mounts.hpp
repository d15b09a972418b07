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

// Checks, canonicalises and stores a folder; the same canonical folder mounted again gives the stored record
// unchanged. Every look at the folder (its checks, its identity, its statistics) is a job of the blocking pool
// with a time limit, never a call on the worker. Raises "lan-mounts-changed" (the event streams get the share's
// public form, without its path) and makes sure the folder-update notifier runs. `state` must outlive the task.
asio::awaitable<std::expected<MountedFolder, std::string>> lan_mount_folder(LanLockerState& state, std::string path,
                                                                            std::optional<std::string> label);

// True when a mount was removed (and "lan-mounts-changed" raised); false for an unknown id.
std::expected<bool, std::string> lan_unmount_folder(LanLockerState& state, std::string_view mountId);

// Every mount, in the table's own order.
std::expected<std::vector<MountedFolder>, std::string> lan_list_mounted_folders(LanLockerState& state);

// The mount's tree, walked in its file system's lane without any lock held, under one of the share's tree
// turns and the walk's time limit.
asio::awaitable<std::expected<TreeResponse, std::string>> lan_get_folder_tree(LanLockerState& state,
                                                                              std::string mountId);
// The same as the command's reply: the JSON value is made on the thread that walked, the records are freed
// there and the memory is handed back before it returns.
asio::awaitable<std::expected<Json, std::string>> lan_get_folder_tree_json(LanLockerState& state, std::string mountId);

// The first record whose path equals `path` byte for byte.
std::optional<MountedFolder> find_mount_by_path(const MountsTable& mounts, std::string_view path);
std::vector<MountedFolder> collect_mounted_folders(const MountsTable& mounts);

// $HOME canonicalised, or "" when it is unset or cannot be resolved.
std::string canonical_home_folder();

}  // namespace app_lib::lan_storage
