#include "lan_storage/host/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <unordered_set>
#include <vector>

#include "lan_storage/host/path_safety.hpp"
#include "lan_storage/text.hpp"
#include "util/clock.hpp"
#include "util/os_path.hpp"
#include "util/unique_fd.hpp"

namespace app_lib::lan_storage {

namespace {

using PathSet = std::unordered_set<std::string>;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

using util::UniqueFd;

DirPtr listing_of(UniqueFd fd) {
  if (!fd) return nullptr;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return nullptr;
  fd.release();
  return DirPtr(dir);
}

DirPtr open_listing(int at_fd, const char* name, bool follow) { return listing_of(open_dir_at(at_fd, name, follow)); }

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::uint64_t unix_seconds(const struct timespec& t) { return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec); }

std::string child_relative(std::string_view parent, std::string_view name) {
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  out += '/';
  out += name;
  return out;
}

// The path less the root's components in front, as text; nothing when it does not begin with them.
std::optional<std::string> strip_root(std::string_view path, std::string_view root) {
  const auto p = path_components(path);
  const auto r = path_components(root);
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  std::string rest;
  for (std::size_t k = r.size(); k < p.size(); ++k) rest = child_relative(rest, name_text(p[k]));
  return rest;
}

// Lower-cased once per node instead of once per comparison.
void sort_children(std::vector<FileNode>& nodes) {
  if (nodes.size() < 2) return;
  std::vector<std::string> keys;
  keys.reserve(nodes.size());
  for (const auto& n : nodes) keys.push_back(unicode_lower(n.name));
  std::vector<std::size_t> order(nodes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (nodes[a].isDir != nodes[b].isDir) return nodes[a].isDir;
    return keys[a] < keys[b];
  });
  std::vector<FileNode> sorted;
  sorted.reserve(nodes.size());
  for (std::size_t i : order) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
}

// What both walks count against their limits. The clock and the stop token are looked at every few entries.
struct WalkBounds {
  explicit WalkBounds(const WalkLimits& l) : limits(l) {}
  const WalkLimits& limits;
  std::uint64_t nodes = 0;
  std::uint64_t text_bytes = 0;
  std::optional<WalkStop> stopped;

  // One more entry (of `text` bytes in a tree's reply); false once the walk must stop.
  bool count(std::uint64_t text = 0) {
    if (stopped) return false;
    ++nodes;
    text_bytes += text;
    if (nodes > limits.node_limit) {
      stopped = WalkStop::NodeLimit;
    } else if ((limits.max_entries != 0 && nodes > limits.max_entries + 1) ||
               (limits.max_text_bytes != 0 && text_bytes > limits.max_text_bytes)) {
      stopped = WalkStop::TooLarge;
    } else if (nodes % 32 == 0) {
      check_time();
    }
    return !stopped;
  }
  // Between folders too: a walk through many empty or left-out folders counts few entries.
  bool check_time() {
    if (stopped) return false;
    if (limits.stop.stop_requested()) stopped = WalkStop::Cancelled;
    else if (limits.deadline && limits.clock->steady_now() >= *limits.deadline) stopped = WalkStop::TimedOut;
    return !stopped;
  }
  WalkError error() const {
    switch (stopped.value_or(WalkStop::Failed)) {
      case WalkStop::NodeLimit: return {WalkStop::NodeLimit, walk_limit_error(limits.node_limit)};
      case WalkStop::TooLarge:
        return {WalkStop::TooLarge, tree_too_large_error(limits.max_entries, limits.max_text_bytes)};
      case WalkStop::TimedOut: return {WalkStop::TimedOut, walk_timeout_error(limits.time_limit)};
      case WalkStop::Cancelled: return {WalkStop::Cancelled, "Folder walk stopped: nobody waits for it any more"};
      case WalkStop::Failed: break;
    }
    return {};
  }
};

// ---- tree walk

struct TreeWalk {
  TreeWalk(std::string r, const WalkLimits& l) : root(std::move(r)), bounds(l) {}
  std::string root;  // canonical
  PathSet ancestors;
  PathSet visited;
  WalkBounds bounds;
  bool stopped() const { return bounds.stopped.has_value(); }
};

std::uint64_t decimal_digits(std::uint64_t n) {
  std::uint64_t digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

// The least text a node takes in a tree's reply (escapes and its children's text left out), so a walk stops
// only for a tree whose reply is surely too large; the reply's own length is checked once it is written.
std::uint64_t node_text_bytes(const FileNode& n) {
  constexpr std::string_view kFile = R"({"name":"","path":"","isDir":false,"size":,"modifiedAt":},)";
  constexpr std::string_view kFolderMore = R"(,"children":[])";
  const std::uint64_t frame = n.isDir ? kFile.size() - 1 + kFolderMore.size() : kFile.size();
  return frame + n.name.size() + n.path.size() + decimal_digits(n.size) + decimal_digits(n.modifiedAt);
}

FileNode make_node(const struct stat& st, std::string name, std::string relative) {
  FileNode node;
  node.name = std::move(name);
  node.path = std::move(relative);
  node.isDir = S_ISDIR(st.st_mode);
  node.size = node.isDir ? 0 : static_cast<std::uint64_t>(st.st_size);
  node.modifiedAt = unix_seconds(st.st_mtim);
  if (node.isDir) node.children.emplace();
  return node;
}

// How the listing showed an entry. What the entry is by the time it is opened may differ.
enum class EntryKind { Link, Dir, Other };

std::optional<FileNode> walk_tree_entry(TreeWalk& w, int parent_fd, const char* raw, const std::string& path,
                                        std::string name, std::string relative, std::size_t depth,
                                        const std::optional<InsideEntry>& target, EntryKind kind);

// Appends the children of the directory `node` stands for, listing the open folder `dir_fd`. `canonical` is
// that directory's canonical path when known (the children's then follow from it without resolving each one).
void fill_tree_children(TreeWalk& w, UniqueFd dir_fd, const std::string& path,
                        const std::optional<std::string>& canonical, std::size_t depth, FileNode& node) {
  if (depth >= kMaxWalkDepth) return;
  if (!w.bounds.check_time()) return;
  DirPtr dir = listing_of(std::move(dir_fd));
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  std::vector<FileNode>& children = *node.children;
  while (const dirent* e = ::readdir(dir.get())) {
    const char* raw = e->d_name;
    if (is_dot_or_dot_dot(raw)) continue;
    std::string name = name_text(raw);
    if (is_left_out_name(name)) continue;
    bool is_link = e->d_type == DT_LNK;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat lst;
      if (::fstatat(fd, raw, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_link = S_ISLNK(lst.st_mode);
      is_dir = S_ISDIR(lst.st_mode);
    }
    std::string entry_path = join_path(path, raw);
    std::optional<InsideEntry> target;
    std::optional<std::string> entry_canonical;
    if (is_link) {
      // Resolved from the folder's canonical path, never by the link's own path: what lies outside the share is
      // not looked at, and the status kept is that of what was checked.
      if (!canonical) continue;
      auto k = resolve_inside(w.root, *canonical, raw);
      if (!k || w.ancestors.contains(k->path) || w.visited.contains(k->path)) continue;
      target = std::move(*k);
      if (link_checked_hook) link_checked_hook(entry_path);
    } else if (is_dir) {
      std::string k;
      if (canonical) {
        k = join_path(*canonical, raw);
      } else if (auto resolved = canonical_path(entry_path)) {
        k = std::move(*resolved);
      } else {
        continue;
      }
      if (!path_inside_root(k, w.root) || w.ancestors.contains(k)) continue;
      w.ancestors.insert(k);
      w.visited.insert(k);
      entry_canonical = std::move(k);
    }
    const EntryKind kind = is_link ? EntryKind::Link : is_dir ? EntryKind::Dir : EntryKind::Other;
    std::string relative = child_relative(node.path, name);
    if (kind == EntryKind::Dir) target = InsideEntry{*entry_canonical, {}};
    auto child = walk_tree_entry(w, fd, raw, entry_path, std::move(name), std::move(relative), depth + 1, target, kind);
    if (kind == EntryKind::Dir) w.ancestors.erase(*entry_canonical);
    if (w.stopped()) return;
    if (child) children.push_back(std::move(*child));
  }
  sort_children(children);
}

// The entry's status, and its folder opened for listing when it is one. Nothing when the entry is gone or
// has changed since the listing in a way that could lead the walk out of the mount.
std::optional<struct stat> open_tree_entry(int parent_fd, const char* raw, const std::optional<InsideEntry>& target,
                                           std::size_t depth, EntryKind kind, UniqueFd& dir) {
  struct stat st;
  switch (kind) {
    case EntryKind::Dir:
      // Never through a link: one may have taken the folder's place since the listing.
      dir = open_dir_at(parent_fd, raw, false);
      if (dir) {
        if (::fstat(dir.get(), &st) != 0) return std::nullopt;
      } else if (::fstatat(parent_fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
      }
      return st;
    case EntryKind::Link:
      // The status of the target that was checked; the link is not followed again, as it may point
      // elsewhere by now.
      if (!target) return std::nullopt;
      st = target->status;
      if (S_ISDIR(st.st_mode) && depth < kMaxWalkDepth) {
        // List the target that was checked, and only while it is still the folder that was looked at.
        dir = open_without_links(target->path, O_RDONLY | O_DIRECTORY);
        struct stat opened;
        if (dir && (::fstat(dir.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino))
          return std::nullopt;
      }
      return st;
    case EntryKind::Other:
      // Listed as neither folder nor link: it is not descended, whatever it has become.
      if (::fstatat(parent_fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return std::nullopt;
      return st;
  }
  return std::nullopt;
}

std::optional<FileNode> walk_tree_entry(TreeWalk& w, int parent_fd, const char* raw, const std::string& path,
                                        std::string name, std::string relative, std::size_t depth,
                                        const std::optional<InsideEntry>& target, EntryKind kind) {
  UniqueFd dir;
  const auto st = open_tree_entry(parent_fd, raw, target, depth, kind, dir);
  if (!st) return std::nullopt;
  FileNode node = make_node(*st, std::move(name), std::move(relative));
  if (!w.bounds.count(node_text_bytes(node))) return std::nullopt;
  if (!node.isDir) return node;
  std::optional<std::string> canonical;
  if (target) canonical = target->path;
  // A folder reached through a link counts as being on the way down, so a link cycle ends at its first
  // repeat instead of growing one level per link until the depth limit.
  const bool added = kind == EntryKind::Link && canonical && w.ancestors.insert(*canonical).second;
  fill_tree_children(w, std::move(dir), path, canonical, depth, node);
  if (added) w.ancestors.erase(*canonical);
  return node;
}

// ---- statistics walk

struct StatsWalk {
  StatsWalk(std::string r, const WalkLimits& l) : root(std::move(r)), bounds(l) {}
  std::string root;  // canonical
  PathSet ancestors;
  PathSet visited;
  MountStats totals;
  WalkBounds bounds;
};

// The total size stops at 2^64 - 1 rather than wrapping round to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Everything comes from the listing and a no-follow status of each entry; only links are resolved.
void walk_stats_dir(StatsWalk& w, int at_fd, const char* at_name, bool follow, const std::string& path,
                    const std::string& canonical, const std::optional<std::string>& relative, std::size_t depth) {
  if (depth > kMaxWalkDepth) return;
  if (!w.bounds.check_time()) return;
  DirPtr dir = open_listing(at_fd, at_name, follow);
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    const char* raw = e->d_name;
    if (is_dot_or_dot_dot(raw)) continue;
    std::string name = name_text(raw);
    if (is_left_out_name(name)) continue;
    struct stat lst;
    if (::fstatat(fd, raw, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_link = S_ISLNK(lst.st_mode);
    if (is_link) {
      auto k = resolve_inside(w.root, canonical, raw);
      if (!k || w.ancestors.contains(k->path) || w.visited.contains(k->path)) continue;
    }
    if (!w.bounds.count()) return;
    const std::uint64_t mtime = unix_seconds(lst.st_mtim);
    w.totals.lastMtime = std::max(w.totals.lastMtime, mtime);
    std::optional<std::string> entry_relative;
    if (relative) entry_relative = child_relative(*relative, name);
    const bool is_dir = !is_link && S_ISDIR(lst.st_mode);
    const std::uint64_t size = is_dir ? 0 : static_cast<std::uint64_t>(lst.st_size);
    w.totals.fingerprintHash += fnv1a_fingerprint(entry_relative ? *entry_relative : name, is_dir, size, mtime);
    if (!is_dir) {
      ++w.totals.fileCount;
      w.totals.totalSize = saturating_add(w.totals.totalSize, size);
      continue;
    }
    std::string k = join_path(canonical, raw);
    if (!path_inside_root(k, w.root) || w.ancestors.contains(k)) continue;
    w.ancestors.insert(k);
    w.visited.insert(k);
    walk_stats_dir(w, fd, raw, false, join_path(path, raw), k, entry_relative, depth + 1);
    w.ancestors.erase(k);
    if (w.bounds.stopped) return;
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string walk_limit_error(std::uint64_t node_limit) {
  return "Folder walk stopped: the folder holds more than " + std::to_string(node_limit) + " entries";
}

bool is_left_out_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  static constexpr std::array<std::string_view, 3> kLeftOut{"appdata", "node_modules", "$recycle.bin"};
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    return std::any_of(kLeftOut.begin(), kLeftOut.end(), [&](std::string_view n) { return ascii_iequal(name, n); });
  }
  const std::string lower = unicode_lower(name);
  return std::find(kLeftOut.begin(), kLeftOut.end(), lower) != kLeftOut.end();
}

std::uint64_t fnv1a_fingerprint(std::string_view relative_path, bool is_dir, std::uint64_t size,
                                std::uint64_t modified_at) {
  constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h = kOffsetBasis;
  auto byte = [&](unsigned char b) {
    h ^= b;
    h *= kPrime;
  };
  for (const char c : relative_path) byte(static_cast<unsigned char>(c));
  byte(is_dir ? 1 : 2);
  for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>((size >> (8 * i)) & 0xff));
  for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>((modified_at >> (8 * i)) & 0xff));
  return h ^ (h >> 32);
}

bool compare_file_nodes(const FileNode& a, const FileNode& b) {
  if (a.isDir != b.isDir) return a.isDir;
  return unicode_lower(a.name) < unicode_lower(b.name);
}

namespace {

// A tree walk from an open root folder whose canonical path is `root`.
std::expected<FileNode, WalkError> walk_tree_from(UniqueFd fd, const std::string& root, const std::string& path,
                                                  const std::optional<std::string>& canonical, const struct stat& st,
                                                  std::string_view relative_path, std::size_t depth,
                                                  const WalkLimits& limits) {
  TreeWalk w(root, limits);
  if (canonical) {
    w.ancestors.insert(*canonical);
    w.visited.insert(*canonical);
  }
  const auto last = last_path_component(path);
  std::string name = last ? text_of(*last) : std::string(relative_path);
  FileNode node = make_node(st, std::move(name), std::string(relative_path));
  w.bounds.count(node_text_bytes(node));
  if (node.isDir) fill_tree_children(w, std::move(fd), path, canonical, depth, node);
  if (w.stopped()) return std::unexpected(w.bounds.error());
  return node;
}

std::expected<MountStats, WalkError> stats_from(int at_fd, const char* at_name, const std::string& start,
                                                std::string root, const std::optional<std::string>& relative,
                                                const WalkLimits& limits) {
  StatsWalk w(std::move(root), limits);
  w.ancestors.insert(w.root);
  w.visited.insert(w.root);
  walk_stats_dir(w, at_fd, at_name, true, start, w.root, relative, 0);
  if (w.bounds.stopped) return std::unexpected(w.bounds.error());
  return w.totals;
}

std::unexpected<WalkError> walk_failed(std::string text) {
  return std::unexpected(WalkError{WalkStop::Failed, std::move(text)});
}

WalkLimits node_limit_only(std::uint64_t node_limit) {
  WalkLimits limits;
  limits.node_limit = node_limit;
  return limits;
}

template <typename T>
std::expected<T, std::string> with_text(std::expected<T, WalkError> walked) {
  if (!walked) return std::unexpected(std::move(walked.error().text));
  return std::move(*walked);
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms > 1000 && ms % 100 == 0) return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
  return std::to_string(ms) + " ms";
}

std::string walk_timeout_error(std::chrono::milliseconds limit) {
  return "Folder walk stopped: the folder took longer than " + duration_text(limit) + " to walk";
}

std::string tree_too_large_error(std::uint64_t max_entries, std::uint64_t max_bytes) {
  return "The shared folder is too large to list: its tree holds more than " + std::to_string(max_entries) +
         " entries or " + std::to_string(max_bytes) + " bytes, the most another device reads";
}

std::expected<FileNode, WalkError> walk_mount_tree(const std::string& path,
                                                   const std::optional<MountIdentity>& identity,
                                                   const WalkLimits& limits) {
  if (identity && identity->known()) {
    // From the checked folder: the walk never looks the root up by its path again.
    auto fd = open_mount_root(path, *identity);
    if (!fd) return walk_failed(fd.error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return walk_failed(os_error_text(errno));
    return walk_tree_from(std::move(*fd), path, path, path, st, "", 0, limits);
  }
  auto root = canonical_path(path);
  if (!root) return walk_failed(os_error_text(root.error()));
  struct stat st;
  if (util::holds_nul(path)) return walk_failed(os_error_text(ENOENT));
  if (::stat(path.c_str(), &st) != 0) return walk_failed(os_error_text(errno));
  UniqueFd fd = S_ISDIR(st.st_mode) ? open_dir_at(AT_FDCWD, path.c_str(), true) : UniqueFd();
  return walk_tree_from(std::move(fd), *root, path, *root, st, "", 0, limits);
}

std::expected<MountStats, WalkError> walk_mount_stats(const std::string& path,
                                                      const std::optional<MountIdentity>& identity,
                                                      const WalkLimits& limits) {
  if (identity && identity->known()) {
    auto fd = open_mount_root(path, *identity);
    if (!fd) return MountStats{};
    return stats_from(fd->get(), ".", path, path, std::string(), limits);
  }
  auto root = canonical_path(path);
  if (!root) return MountStats{};
  const std::optional<std::string> relative = strip_root(path, *root);
  return stats_from(AT_FDCWD, path.c_str(), path, *root, relative, limits);
}

std::expected<FileNode, std::string> build_folder_tree(std::string_view root, std::string_view start,
                                                       std::string_view relative_path, std::size_t depth,
                                                       std::uint64_t node_limit,
                                                       const std::optional<MountIdentity>& identity) {
  const WalkLimits limits = node_limit_only(node_limit);
  if (root == start && relative_path.empty() && depth == 0)
    return with_text(walk_mount_tree(std::string(root), identity, limits));
  auto root_canonical = canonical_path(std::string(root));
  if (!root_canonical) return std::unexpected(os_error_text(root_canonical.error()));
  const std::string start_path(start);
  const auto start_canonical = canonical_path(start_path);
  struct stat st;
  if (util::holds_nul(start_path)) return std::unexpected(os_error_text(ENOENT));
  if (::stat(start_path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  UniqueFd fd = S_ISDIR(st.st_mode) ? open_dir_at(AT_FDCWD, start_path.c_str(), true) : UniqueFd();
  std::optional<std::string> canonical;
  if (start_canonical) canonical = *start_canonical;
  return with_text(
      walk_tree_from(std::move(fd), *root_canonical, start_path, canonical, st, relative_path, depth, limits));
}

std::expected<MountStats, std::string> compute_mount_stats(std::string_view path, std::uint64_t node_limit,
                                                           const std::optional<MountIdentity>& identity) {
  return with_text(walk_mount_stats(std::string(path), identity, node_limit_only(node_limit)));
}

}  // namespace app_lib::lan_storage
