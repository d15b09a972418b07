#include "shell/facilities/updater/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shell::facilities {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTempSuffix = 6;  // mkostemp's XXXXXX

util::UniqueFd open_dir(const fs::path& dir) {
  return util::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool lock(int fd, int how) {
  int rc;
  do rc = ::flock(fd, how);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool temporary_of(const std::string& name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (name.size() == p.size() + kTempSuffix && name.starts_with(p)) return true;
  return false;
}

}  // namespace

StepLock::StepLock(const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    // A folder that cannot be opened cannot be swept either.
    auto fd = open_dir(dir);
    if (fd && lock(fd.get(), LOCK_SH)) held_.push_back(std::move(fd));
  }
}

util::UniqueFd hold_package(const fs::path& file) {
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd && !lock(fd.get(), LOCK_SH)) fd.reset();
  return fd;
}

void sweep_leftovers(const fs::path& dir, const std::vector<std::string>& prefixes, const std::set<fs::path>& keep) {
  if (::access(dir.c_str(), W_OK) != 0) return;  // nothing of ours can be there
  auto held = open_dir(dir);
  if (!held || !lock(held.get(), LOCK_EX | LOCK_NB)) return;  // a step runs there now
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!temporary_of(path.filename().string(), prefixes) || keep.contains(path)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A package another copy holds stays; no step can make a new file here while we hold the folder.
    if (file && lock(file.get(), LOCK_EX | LOCK_NB)) ::unlink(path.c_str());
  }
}

}  // namespace shell::facilities
