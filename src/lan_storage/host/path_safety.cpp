/*
 * Reaches a share's folders without being led out of them. open_without_links starts at "/" and
 * opens each component through open_dir_at with links refused; folder_identity and open_mount_root
 * then fstat the result and compare its device and inode. resolve_inside does realpath's work by
 * hand: a queue of pending components, with each candidate tested by path_inside_root before lstat
 * looks at it. is_above_root lets a path climb back down through the root's own parents, and every
 * call that touches the file system blocks.
 */
#include "lan_storage/host/path_safety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <system_error>

#include "lan_storage/text.hpp"
#include "util/gcc12_string_warnings.hpp"
#include "util/os_path.hpp"

namespace app_lib::lan_storage {

using util::UniqueFd;

namespace {

// A canonical path strictly above the root: the share's own parent folders, which a link may climb through.
bool is_above_root(std::string_view path, std::string_view root) {
  // Example with root "/srv/s": "/srv" counts (the root has a '/' right after it), "/sr" does not,
  // and neither does "/srv/s", which is as long as the root.
  if (path.size() >= root.size()) return false;
  if (path == "/") return true;
  return root.starts_with(path) && root[path.size()] == '/';
}

// "/a/b" gives "/a", and both "/a" and "/" give "/", so ".." never climbs above the root folder.
std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

// The call is retried while it is cut short by a signal, so any failure left in errno is a real
// one.
UniqueFd open_dir_at(int at_fd, const char* name, bool follow, int mode) {
  int flags = mode | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::openat(at_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  // The slash is added only when missing: join_path("/", "a") gives "/a", and join_path("/x", "a")
  // gives "/x/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool path_inside_root(std::string_view canonical, std::string_view root) {
  // The prefix must end at a component boundary: root "/srv/a" accepts "/srv/a/b" but not
  // "/srv/ab".
  if (root == "/") return !canonical.empty() && canonical.front() == '/';
  return canonical.starts_with(root) && (canonical.size() == root.size() || canonical[root.size()] == '/');
}

UniqueFd open_without_links(std::string_view path, int flags) {
  const auto parts = path_components(path);
  // The loop stops at the first component that fails, and errno from that openat is what the
  // caller sees.
  UniqueFd at = open_dir_at(AT_FDCWD, "/", true, O_PATH);
  for (std::size_t i = 0; at && i + 1 < parts.size(); ++i) {
    const std::string part(parts[i]);
    at = open_dir_at(at.get(), part.c_str(), false, O_PATH);
  }
  if (!at) return at;
  // A path with no components, such as "/", opens "." in the root folder itself.
  const std::string last = parts.empty() ? std::string(".") : std::string(parts.back());
  int fd;
  do {
    fd = ::openat(at.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

std::string os_error_text(int error) { return std::generic_category().message(error); }

std::expected<std::string, int> canonical_path(const std::string& path) {
  // A NUL byte would cut the C string short and name another path, so it is reported as not found.
  if (util::holds_nul(path)) return std::unexpected(ENOENT);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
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
  // A zero identity skips this comparison; a known one must match exactly.
  if (identity.known() && (static_cast<std::uint64_t>(st.st_dev) != identity.device ||
                           static_cast<std::uint64_t>(st.st_ino) != identity.inode))
    return std::unexpected(std::string(kReplacedRootError));
  return fd;
}

std::expected<std::string, int> read_link(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(errno);
  // readlink does not end the text with NUL, and a result that fills the whole buffer may be cut
  // short, so it is refused.
  if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::expected<InsideEntry, int> resolve_inside(std::string_view root, std::string_view from, std::string_view rest) {
  constexpr int kMaxLinks = 40;  // as the kernel's own resolution
  std::string current(from);
  std::deque<std::string> pending;
  // A deque is used so that a link's target components can be pushed in front of the ones still
  // pending.
  for (const std::string_view part : path_components(rest)) pending.emplace_back(part);
  struct stat st {};
  bool have_status = false;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    // current is already canonical, so ".." can be handled as text.
    if (part == "..") {
      current = parent_of(current);
      have_status = false;
      continue;
    }
    std::string candidate = join_path(current, part);
    if (is_above_root(candidate, root)) {  // climbing back down to the share: nothing to look at yet
      current = std::move(candidate);
      have_status = false;
      continue;
    }
    // This test comes before lstat, so nothing outside the share is ever looked at.
    if (!path_inside_root(candidate, root)) return std::unexpected(kLeadsOutOfShare);
    if (::lstat(candidate.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(candidate);
      have_status = true;
      continue;
    }
    if (++links > kMaxLinks) return std::unexpected(ELOOP);
    auto target = read_link(candidate);
    if (!target) return std::unexpected(target.error());
    VORNA_GCC12_STRING_WARNINGS_BEGIN
    if (target->starts_with('/')) current = "/";
    VORNA_GCC12_STRING_WARNINGS_END
    const auto parts = path_components(*target);
    // The components are pushed in reverse so they come off the queue in their own order.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
    have_status = false;
  }
  if (!path_inside_root(current, root)) return std::unexpected(kLeadsOutOfShare);
  // Status is read again only when the last step was "..", a link, or there were no components at
  // all.
  if (!have_status && ::lstat(current.c_str(), &st) != 0) return std::unexpected(errno);
  return InsideEntry{std::move(current), st};
}

}  // namespace app_lib::lan_storage
