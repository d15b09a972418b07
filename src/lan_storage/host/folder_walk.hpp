#pragma once
// The two walks over a mounted folder: the tree walk (FileNode tree) and the statistics walk (MountStats).
// Both only read the file system, take no lock and keep nothing between calls; callers run them on the
// blocking pool. Hidden and left-out names are skipped with everything below them; links are followed only
// to targets inside the mount that are not already on the way down (or, for links, already walked).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lan_storage/records.hpp"
#include "lan_storage/text.hpp"
#include "util/clock.hpp"

namespace app_lib::lan_storage {

// Directory nodes at this depth (the mount is depth 0) have empty children; the statistics walk lists
// directories down to this depth.
inline constexpr std::size_t kMaxWalkDepth = 12;

// Both walks fail with this once they pass `node_limit` entries.
std::string walk_limit_error(std::uint64_t node_limit);
// A walk that ran past its time limit.
std::string walk_timeout_error(std::chrono::milliseconds limit);
// A tree past the bounds of what another device reads (entries below the root, bytes of the reply's text).
std::string tree_too_large_error(std::uint64_t max_entries, std::uint64_t max_bytes);
// "10 s", "2.5 s", "300 ms".
std::string duration_text(std::chrono::milliseconds d);

// What bounds one walk besides its depth. A walk looks at the clock and the stop token between entries, so
// one that waits inside a single call of a file system that stopped answering ends only when the call does.
struct WalkLimits {
  std::uint64_t node_limit = UINT64_MAX;
  // Tree walks only (0: none): entries below the root, and the bytes of the tree's JSON text (counted
  // without escapes while walking, so a walk past it stops early; the text is measured again once written).
  std::uint64_t max_entries = 0;
  std::uint64_t max_text_bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  const util::Clock* clock = &util::system_clock();  // what the deadline is on
  std::chrono::milliseconds time_limit{0};           // the deadline's length, for its error text
  std::stop_token stop{};                            // stop requested: nobody waits for the walk any more
};

enum class WalkStop { Failed, NodeLimit, TooLarge, TimedOut, Cancelled };
struct WalkError {
  WalkStop why = WalkStop::Failed;
  std::string text{};
};

// The mount's tree. Callers pass the stored mount path as root and start, "" and 0. Fails with the system's
// error text when the root cannot be canonicalised or read, or when the walk passes the node limit. With an
// identity (a mount's, when known), the walk starts from the folder open_mount_root gives, or fails with its error.
std::expected<FileNode, std::string> build_folder_tree(std::string_view root, std::string_view start,
                                                       std::string_view relative_path, std::size_t depth,
                                                       std::uint64_t node_limit,
                                                       const std::optional<MountIdentity>& identity = std::nullopt);

// Four zeros when the path cannot be canonicalised (or, with an identity, when open_mount_root refuses it);
// fails only past the node limit.
std::expected<MountStats, std::string> compute_mount_stats(std::string_view path, std::uint64_t node_limit,
                                                           const std::optional<MountIdentity>& identity = std::nullopt);

// The two walks of a mount (its stored path as root and start) under every bound of `limits`.
std::expected<FileNode, WalkError> walk_mount_tree(const std::string& path,
                                                   const std::optional<MountIdentity>& identity,
                                                   const WalkLimits& limits);
std::expected<MountStats, WalkError> walk_mount_stats(const std::string& path,
                                                      const std::optional<MountIdentity>& identity,
                                                      const WalkLimits& limits);

// 64-bit FNV-1a over (relative path bytes, 1 for a directory else 2, size LE64, mtime LE64), then h ^ h>>32.
std::uint64_t fnv1a_fingerprint(std::string_view relative_path, bool is_dir, std::uint64_t size,
                                std::uint64_t modified_at);

// Directories first; then by the full Unicode lower-case of the names, bytewise.
bool compare_file_nodes(const FileNode& a, const FileNode& b);

// A name starting with "." or lower-casing to "appdata", "node_modules" or "$recycle.bin".
bool is_left_out_name(std::string_view name);

// Empty but in tests: called in the tree walk between a link's check and its open, with the link's path, so
// that a test can retarget the link at exactly that point. Set it only while no walk runs.
inline std::function<void(const std::string& link_path)> link_checked_hook;

}  // namespace app_lib::lan_storage
