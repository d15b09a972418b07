#pragma once
// How the host's folders are reached without being led out of them: canonical paths, the confinement test,
// opens that refuse a link on the way, link resolution that stops at the share's edge, and the check that a
// mounted folder is still the one that was mounted. The calls that look at the file system block: callers run
// them on the blocking pool.
#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

#include "lan_storage/records.hpp"
#include "util/unique_fd.hpp"

namespace app_lib::lan_storage {

inline constexpr std::string_view kReplacedRootError = "Mounted folder has been moved or replaced since it was mounted";

// The device and inode of a canonical folder, opened without following a link; the errno otherwise.
std::expected<MountIdentity, int> folder_identity(const std::string& canonical);

// The mounted folder opened for listing, only while it is still the folder that was mounted: reached without a
// link on the way and with the identity recorded at mount time (any folder when the identity is not known).
// Fails with kReplacedRootError, or with the system's text when the folder is gone.
std::expected<util::UniqueFd, std::string> open_mount_root(const std::string& path, const MountIdentity& identity);

// realpath(3); the errno of the failure otherwise.
std::expected<std::string, int> canonical_path(const std::string& path);
// readlink(2) of a link's whole target; the errno of the failure otherwise.
std::expected<std::string, int> read_link(const std::string& path);

// Where `rest` leads from `from` (a canonical folder inside `root`) once its links are followed: its canonical
// path and the status of what it names (read without following, so of what was checked). Worked out one
// component at a time like realpath(3), but a component that would lead out of the share (anywhere but back
// up through the share's own parent folders) ends it with kLeadsOutOfShare before anything there is looked at:
// a link to another file system is never touched. Other failures give the errno.
inline constexpr int kLeadsOutOfShare = -1;
struct InsideEntry {
  std::string path;
  struct stat status;
};
std::expected<InsideEntry, int> resolve_inside(std::string_view root, std::string_view from, std::string_view rest);

// The system's description of an errno value, without any path in it.
std::string os_error_text(int error);

// A canonical path lies inside (or is) the canonical root: it begins with all of the root's components.
bool path_inside_root(std::string_view canonical, std::string_view root);

// An absolute canonical path opened one component at a time, none of them through a link, the last with
// `flags` (open(2) flags; O_NOFOLLOW and O_CLOEXEC are added). A component swapped for a link since the path
// was resolved makes the open fail (errno kept) instead of leading elsewhere.
util::UniqueFd open_without_links(std::string_view path, int flags);

// A folder below an open one (or AT_FDCWD). `follow` = false refuses a link in place of the folder (it may
// have been swapped in since the listing).
util::UniqueFd open_dir_at(int at_fd, const char* name, bool follow, int mode = O_RDONLY);

// `dir` and `name` with one slash between them.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace app_lib::lan_storage
