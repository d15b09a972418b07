#include "util/executable.hpp"

#include <sys/stat.h>

#include <string_view>
#include <system_error>

namespace util {

std::filesystem::path executable_path() {
  static constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  // The mark, unless a file of that very name is there.
  struct stat st {};
  if (path.ends_with(kDeleted) && ::lstat(path.c_str(), &st) != 0) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace util
