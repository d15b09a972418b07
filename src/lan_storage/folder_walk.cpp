#include "lan_storage/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "lan_storage/text.hpp"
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

// `follow` = false refuses a link in place of the folder (it may have been swapped in since the listing).
UniqueFd open_dir_at(int at_fd, const char* name, bool follow, int mode = O_RDONLY) {
  int flags = mode | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::openat(at_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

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

std::uint64_t unix_seconds(const struct timespec& t) {
  return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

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
  for (std::size_t k = r.size(); k < p.size(); ++k) rest = child_relative(rest, text_of(p[k]));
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

// ---- tree walk

struct TreeWalk {
  std::string root;  // canonical
  PathSet ancestors;
  PathSet visited;
  std::uint64_t limit = 0;
  std::uint64_t nodes = 0;
  bool stopped = false;

  bool count() {
    if (++nodes > limit) stopped = true;
    return !stopped;
  }
};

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
                                        const std::optional<std::string>& canonical, EntryKind kind);

// Appends the children of the directory `node` stands for, listing the open folder `dir_fd`. `canonical` is
// that directory's canonical path when known (the children's then follow from it without resolving each one).
void fill_tree_children(TreeWalk& w, UniqueFd dir_fd, const std::string& path,
                        const std::optional<std::string>& canonical, std::size_t depth, FileNode& node) {
  if (depth >= kMaxWalkDepth) return;
  DirPtr dir = listing_of(std::move(dir_fd));
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  std::vector<FileNode>& children = *node.children;
  while (const dirent* e = ::readdir(dir.get())) {
    const char* raw = e->d_name;
    if (is_dot_or_dot_dot(raw)) continue;
    std::string name = text_of(raw);
    if (is_left_out_name(name)) continue;
    bool is_link = e->d_type == DT_LNK;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat lst;
      if (::fstatat(fd, raw, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_link = S_ISLNK(lst.st_mode);
      is_dir = S_ISDIR(lst.st_mode);
    }
    std::string entry_path = join(path, raw);
    std::optional<std::string> entry_canonical;
    if (is_link) {
      auto k = canonical_path(entry_path);
      if (!k || !path_inside_root(*k, w.root) || w.ancestors.contains(*k) || w.visited.contains(*k)) continue;
      entry_canonical = std::move(*k);
      if (link_checked_hook) link_checked_hook(entry_path);
    } else if (is_dir) {
      std::string k;
      if (canonical) {
        k = join(*canonical, raw);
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
    auto child = walk_tree_entry(w, fd, raw, entry_path, std::move(name), std::move(relative), depth + 1,
                                 entry_canonical, kind);
    if (kind == EntryKind::Dir) w.ancestors.erase(*entry_canonical);
    if (w.stopped) return;
    if (child) children.push_back(std::move(*child));
  }
  sort_children(children);
}

// The entry's status, and its folder opened for listing when it is one. Nothing when the entry is gone or
// has changed since the listing in a way that could lead the walk out of the mount.
std::optional<struct stat> open_tree_entry(int parent_fd, const char* raw, const std::optional<std::string>& canonical,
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
      if (::fstatat(parent_fd, raw, &st, 0) != 0) return std::nullopt;
      if (S_ISDIR(st.st_mode) && canonical && depth < kMaxWalkDepth) {
        // List the target that was checked, and only while the link still leads there.
        dir = open_without_links(*canonical, O_RDONLY | O_DIRECTORY);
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
                                        const std::optional<std::string>& canonical, EntryKind kind) {
  UniqueFd dir;
  const auto st = open_tree_entry(parent_fd, raw, canonical, depth, kind, dir);
  if (!st) return std::nullopt;
  if (!w.count()) return std::nullopt;
  FileNode node = make_node(*st, std::move(name), std::move(relative));
  if (!node.isDir) return node;
  // A folder reached through a link counts as being on the way down, so a link cycle ends at its first
  // repeat instead of growing one level per link until the depth limit.
  const bool added = kind == EntryKind::Link && canonical && w.ancestors.insert(*canonical).second;
  fill_tree_children(w, std::move(dir), path, canonical, depth, node);
  if (added) w.ancestors.erase(*canonical);
  return node;
}

// ---- statistics walk

struct StatsWalk {
  std::string root;  // canonical
  PathSet ancestors;
  PathSet visited;
  MountStats totals;
  std::uint64_t limit = 0;
  std::uint64_t nodes = 0;
  bool stopped = false;
};

// Everything comes from the listing and a no-follow status of each entry; only links are resolved.
void walk_stats_dir(StatsWalk& w, int at_fd, const char* at_name, bool follow, const std::string& path,
                    const std::string& canonical, const std::optional<std::string>& relative, std::size_t depth) {
  if (depth > kMaxWalkDepth) return;
  DirPtr dir = open_listing(at_fd, at_name, follow);
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    const char* raw = e->d_name;
    if (is_dot_or_dot_dot(raw)) continue;
    std::string name = text_of(raw);
    if (is_left_out_name(name)) continue;
    struct stat lst;
    if (::fstatat(fd, raw, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_link = S_ISLNK(lst.st_mode);
    if (is_link) {
      auto k = canonical_path(join(path, raw));
      if (!k || !path_inside_root(*k, w.root) || w.ancestors.contains(*k) || w.visited.contains(*k)) continue;
    }
    if (++w.nodes > w.limit) {
      w.stopped = true;
      return;
    }
    const std::uint64_t mtime = unix_seconds(lst.st_mtim);
    w.totals.lastMtime = std::max(w.totals.lastMtime, mtime);
    std::optional<std::string> entry_relative;
    if (relative) entry_relative = child_relative(*relative, name);
    const bool is_dir = !is_link && S_ISDIR(lst.st_mode);
    const std::uint64_t size = is_dir ? 0 : static_cast<std::uint64_t>(lst.st_size);
    w.totals.fingerprintHash += fnv1a_fingerprint(entry_relative ? *entry_relative : name, is_dir, size, mtime);
    if (!is_dir) {
      ++w.totals.fileCount;
      w.totals.totalSize += size;
      continue;
    }
    std::string k = join(canonical, raw);
    if (!path_inside_root(k, w.root) || w.ancestors.contains(k)) continue;
    w.ancestors.insert(k);
    w.visited.insert(k);
    walk_stats_dir(w, fd, raw, false, join(path, raw), k, entry_relative, depth + 1);
    w.ancestors.erase(k);
    if (w.stopped) return;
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

bool path_inside_root(std::string_view canonical, std::string_view root) {
  if (root == "/") return !canonical.empty() && canonical.front() == '/';
  return canonical.starts_with(root) && (canonical.size() == root.size() || canonical[root.size()] == '/');
}

UniqueFd open_without_links(std::string_view path, int flags) {
  const auto parts = path_components(path);
  UniqueFd at = open_dir_at(AT_FDCWD, "/", true, O_PATH);
  for (std::size_t i = 0; at && i + 1 < parts.size(); ++i) {
    const std::string part(parts[i]);
    at = open_dir_at(at.get(), part.c_str(), false, O_PATH);
  }
  if (!at) return at;
  const std::string last = parts.empty() ? std::string(".") : std::string(parts.back());
  int fd;
  do {
    fd = ::openat(at.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

std::string walk_limit_error(std::uint64_t node_limit) {
  return "Folder walk stopped: the folder holds more than " + std::to_string(node_limit) + " entries";
}

std::string os_error_text(int error) { return std::generic_category().message(error); }

std::expected<std::string, int> canonical_path(const std::string& path) {
  if (util::holds_nul(path)) return std::unexpected(ENOENT);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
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

std::expected<MountIdentity, int> folder_identity(const std::string& canonical) {
  UniqueFd fd = open_without_links(canonical, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  return MountIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<util::UniqueFd, std::string> open_mount_root(const std::string& path, const MountIdentity& identity) {
  if (util::holds_nul(path)) return std::unexpected(os_error_text(ENOENT));
  UniqueFd fd = open_without_links(path, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    // A link or a file where the folder was: it has been replaced.
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(std::string(kReplacedRootError));
    return std::unexpected(os_error_text(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (identity.known() && (static_cast<std::uint64_t>(st.st_dev) != identity.device ||
                           static_cast<std::uint64_t>(st.st_ino) != identity.inode))
    return std::unexpected(std::string(kReplacedRootError));
  return fd;
}

// The tree of a mount from its checked folder: the walk never looks the root up by its path again.
static std::expected<FileNode, std::string> build_mount_tree(const std::string& root, std::string_view relative_path,
                                                      std::size_t depth, std::uint64_t node_limit,
                                                      const MountIdentity& identity) {
  auto fd = open_mount_root(root, identity);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error_text(errno));
  TreeWalk w;
  w.root = root;
  w.limit = node_limit;
  w.ancestors.insert(root);
  w.visited.insert(root);
  w.count();
  const auto last = last_path_component(root);
  FileNode node = make_node(st, last ? text_of(*last) : std::string(relative_path), std::string(relative_path));
  fill_tree_children(w, std::move(*fd), root, root, depth, node);
  if (w.stopped) return std::unexpected(walk_limit_error(node_limit));
  return node;
}

std::expected<FileNode, std::string> build_folder_tree(std::string_view root, std::string_view start,
                                                       std::string_view relative_path, std::size_t depth,
                                                       std::uint64_t node_limit,
                                                       const std::optional<MountIdentity>& identity) {
  if (identity && identity->known() && root == start) return build_mount_tree(std::string(root), relative_path, depth, node_limit, *identity);
  auto root_canonical = canonical_path(std::string(root));
  if (!root_canonical) return std::unexpected(os_error_text(root_canonical.error()));
  TreeWalk w;
  w.root = std::move(*root_canonical);
  w.limit = node_limit;
  const std::string start_path(start);
  std::optional<std::string> start_canonical;
  if (auto k = canonical_path(start_path)) {
    w.ancestors.insert(*k);
    w.visited.insert(*k);
    start_canonical = std::move(*k);
  }
  struct stat st;
  if (util::holds_nul(start_path)) return std::unexpected(os_error_text(ENOENT));
  if (::stat(start_path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  w.count();
  const auto last = last_path_component(start_path);
  FileNode node = make_node(st, last ? text_of(*last) : std::string(relative_path), std::string(relative_path));
  if (node.isDir)
    fill_tree_children(w, open_dir_at(AT_FDCWD, start_path.c_str(), true), start_path, start_canonical, depth, node);
  if (w.stopped) return std::unexpected(walk_limit_error(node_limit));
  return node;
}

std::expected<MountStats, std::string> compute_mount_stats(std::string_view path, std::uint64_t node_limit,
                                                           const std::optional<MountIdentity>& identity) {
  const std::string start(path);
  if (identity && identity->known()) {
    auto fd = open_mount_root(start, *identity);
    if (!fd) return MountStats{};
    StatsWalk w;
    w.root = start;
    w.limit = node_limit;
    w.ancestors.insert(w.root);
    w.visited.insert(w.root);
    walk_stats_dir(w, fd->get(), ".", true, start, w.root, std::string(), 0);
    if (w.stopped) return std::unexpected(walk_limit_error(node_limit));
    return w.totals;
  }
  auto root = canonical_path(start);
  if (!root) return MountStats{};
  StatsWalk w;
  w.root = *root;
  w.limit = node_limit;
  w.ancestors.insert(w.root);
  w.visited.insert(w.root);
  walk_stats_dir(w, AT_FDCWD, start.c_str(), true, start, w.root, strip_root(start, w.root), 0);
  if (w.stopped) return std::unexpected(walk_limit_error(node_limit));
  return w.totals;
}

}  // namespace app_lib::lan_storage
